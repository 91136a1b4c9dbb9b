#!/usr/bin/env python3
"""What the worker pool's watch for the next job and answer costs, side by side for several builds in one
run, on an idle machine and beside as many busy loops as the machine has processors (`nproc` shell loops,
the load a busy build machine puts on every core):

  - exec: a `tarnwick exec` whose model calls a tool 20 times (21 model requests against the loopback fake
    provider of bench/process_bench.py: every call's file read, log line and request body go through the
    pool); per run the wall time and the CPU time (user + system, from wait4);
  - daemon calls: 200 sequential POST /v1/code/sessions/s1/tool-exec calls of `shell` with `true` to a
    detached daemon of each build; per run of 200 the wall time, the daemon's own CPU time (utime + stime of
    /proc/<pid>/stat, every thread's) and that with the children it collected (cutime + cstime: each call's
    supervisor and command), and where `perf stat` can count task-clock, the daemon's own by perf (its
    threads, to the nanosecond rather than the clock tick); then, the daemons idle for 5 s, the wakes of
    their threads there (the context switches of /proc/<pid>/task/*/status). Each daemon's session journal
    grows with its calls, and with it what a call costs the daemon, alike for every build. Beside busy loops
    a run of 200 calls takes some 10 s a build: `--only calls --runs 3` there;
  - commit turn: a runtime turn of a `commit` command (one `write` of a new file and `finish`) on a git
    book, the turn's git children run by the real git; per turn the wall time of the call and the same two
    CPU times (the children's: the turn's git children). The CPU times come in clock ticks (10 ms): read
    them over many turns.

The builds take turns run by run (call by call for the daemon's calls), so a change of the machine's load
meets them all alike. Per build, case and load: the median wall and CPU time and each as a ratio to the first
build named.

Usage: bench/pool_watch_side_by_side.py [--runs N] [--only exec,calls,commit] [--loads idle,busy]
                                        label=build-dir [label=build-dir ...]
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import process_bench as pb  # noqa: E402
from pool_handoff_side_by_side import one_run  # noqa: E402

TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")
IDLE_S = 5
idle_wakeups = {}


class BusyLoops:
    """`count` shell loops that never sleep, each a process of its own, for the life of the object."""

    def __init__(self, count):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True)
                      for _ in range(count)]
        time.sleep(0.5)

    def close(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def cpu_ms(pid):
    """The CPU time of a process, in milliseconds: its own (utime + stime of /proc/<pid>/stat, every thread's)
    and with that of the children it collected (cutime + cstime)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) * TICK_MS
    return own, own + (int(fields[13]) + int(fields[14])) * TICK_MS


class Daemon:
    """A detached daemon of `binary` serving a suite of its own with the book b1, a temporary HOME whose
    git configuration names a user, and a model catalogue (it never calls the model)."""

    def __init__(self, binary):
        self.root = tempfile.mkdtemp(prefix="tw-bench-daemon-")
        self.home = os.path.join(self.root, "home")
        self.suite = os.path.join(self.root, "suite")
        self.book = os.path.join(self.suite, "books", "b1")
        product = os.path.join(self.suite, ".ostrane", "products", "tarnwick")
        os.makedirs(self.home)
        os.makedirs(self.book)
        os.makedirs(product)
        with open(os.path.join(product, "providers.json"), "w") as f:
            json.dump({"providers": {"fake": {"baseUrl": "http://127.0.0.1:9", "apiKey": "k",
                                              "models": [{"id": "m"}]}}}, f)
        with open(os.path.join(self.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tname = Bench\n\temail = bench@example.com\n")
        self.env = pb.clean_env(self.home)
        self.env["OPENROUTER_API_KEY"] = "bench-key"
        subprocess.run([binary, "daemon", "--detach", "--port", "0", "--serve", self.suite], cwd=self.suite,
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        with open(os.path.join(product, "daemon.json")) as f:
            info = json.load(f)
        self.port, self.pid = info["port"], info["pid"]
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)
        self.commits = 0

    def post(self, path, body):
        self.conn.request("POST", path, body=json.dumps(body) if isinstance(body, dict) else body,
                          headers={"Content-Type": "application/json"})
        answer = self.conn.getresponse()
        text = answer.read()
        if answer.status >= 300:
            raise RuntimeError("%s answered %d: %s" % (path, answer.status, text[:300]))
        return text

    def tool_call(self):
        self.post("/v1/code/sessions/s1/tool-exec",
                  {"protocol": "scrivel.v1", "session_id": "s1", "book_root": self.book, "command_id": "c1",
                   "tool": "shell", "arguments": {"cmd": "true"}})

    def init_git(self):
        git = ["git", "-C", self.book]
        subprocess.run(git + ["init", "-q"], env=self.env, check=True)
        with open(os.path.join(self.book, "README.md"), "w") as f:
            f.write("book\n")
        subprocess.run(git + ["add", "README.md"], env=self.env, check=True)
        subprocess.run(git + ["commit", "-q", "-m", "start"], env=self.env, check=True)

    def commit_turn(self):
        """Queues a commit command, then runs its turn; the turn's wall and CPU milliseconds."""
        self.commits += 1
        n = self.commits
        calls = [{"tool": "write", "arguments": {"path": "notes/n%d.txt" % n, "content": "note %d" % n}},
                 {"tool": "finish", "arguments": {"answer": "done"}}]
        self.post("/v1/code/sessions/s1/commands",
                  {"protocol": "scrivel.v1", "session_id": "s1", "book_root": self.book, "command": "commit",
                   "model": "fake/m", "packet": {"command_id": "m%d" % n}, "text": "Record note %d" % n,
                   "runtime_tool_calls": calls})
        own0, all0 = cpu_ms(self.pid)
        start = time.perf_counter()
        answer = json.loads(self.post("/v1/code/sessions/s1/runtime-turn?book_root=" + self.book, "{}"))
        wall = (time.perf_counter() - start) * 1000
        results = answer.get("execution", {}).get("commit_results", [])
        if len(results) != 1 or results[0].get("accepted") is not True:
            raise RuntimeError("the commit turn was not accepted: %s" % json.dumps(answer)[:500])
        own1, all1 = cpu_ms(self.pid)
        return wall, own1 - own0, all1 - all0

    def close(self):
        try:
            self.post("/v1/shutdown", "{}")
        except (OSError, RuntimeError, http.client.HTTPException):
            pass
        for _ in range(100):
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        shutil.rmtree(self.root, ignore_errors=True)


def bench_exec(builds, runs):
    fake = pb.Fake()
    fake.tool_calls = 20
    envs = {label: pb.Env(fake) for label, _ in builds}
    figures = {label: [] for label, _ in builds}
    try:
        for label, binary in builds:  # warm the caches
            one_run(envs[label].exec_argv(binary), envs[label].env, envs[label].work, None)
        for _ in range(runs):
            for label, binary in builds:
                e = envs[label]
                wall, cpu, _ = one_run(e.exec_argv(binary), e.env, e.work, None)
                figures[label].append((wall, cpu))
    finally:
        for e in envs.values():
            e.close()
        fake.stop()
    return figures


def wakeups(pid):
    """The context switches of every thread of a process so far (each a wake of a sleeping thread, or a
    thread put off its core)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    return total


def perf_counts():
    """Whether perf can count the task-clock of a process here."""
    try:
        return subprocess.run(["perf", "stat", "-x,", "-e", "task-clock", "-o", os.devnull, "true"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def bench_calls(builds, runs, count=200):
    daemons = {label: Daemon(binary) for label, binary in builds}
    figures = {label: [] for label, _ in builds}
    use_perf = perf_counts()
    tmp = tempfile.mkdtemp(prefix="tw-bench-perf-")
    try:
        for d in daemons.values():  # warm the caches, and start the workers perf counts
            for _ in range(10):
                d.tool_call()
        for _ in range(runs):
            walls = {label: 0.0 for label, _ in builds}
            counters = {}
            if use_perf:
                for label, d in daemons.items():
                    counters[label] = subprocess.Popen(
                        ["perf", "stat", "--no-inherit", "-x,", "-e", "task-clock", "-p", str(d.pid), "-o",
                         os.path.join(tmp, label)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)  # perf has attached
            cpu0 = {label: cpu_ms(d.pid) for label, d in daemons.items()}
            for _ in range(count):
                for label, _ in builds:
                    start = time.perf_counter()
                    daemons[label].tool_call()
                    walls[label] += (time.perf_counter() - start) * 1000
            for label, d in daemons.items():
                own, whole = cpu_ms(d.pid)
                by_perf = float("nan")
                if label in counters:
                    counters[label].send_signal(signal.SIGINT)
                    counters[label].wait()
                    with open(os.path.join(tmp, label)) as f:
                        by_perf = next((float(line.split(",")[0]) for line in f if "task-clock" in line),
                                       float("nan"))
                figures[label].append((walls[label], own - cpu0[label][0], whole - cpu0[label][1], by_perf))
        # Then the daemons sit idle, their workers started: what wakes them there.
        before = {label: wakeups(d.pid) for label, d in daemons.items()}
        time.sleep(IDLE_S)
        idle_wakeups.update({label: wakeups(d.pid) - before[label] for label, d in daemons.items()})
    finally:
        for d in daemons.values():
            d.close()
        shutil.rmtree(tmp, ignore_errors=True)
    return figures


def bench_commit(builds, runs):
    daemons = {label: Daemon(binary) for label, binary in builds}
    figures = {label: [] for label, _ in builds}
    try:
        for d in daemons.values():
            d.init_git()
            d.commit_turn()  # warm the caches
        for _ in range(runs):
            for label, _ in builds:
                figures[label].append(daemons[label].commit_turn())
    finally:
        for d in daemons.values():
            d.close()
    return figures


def report(name, columns, builds, figures):
    """One line per build: the median of each column, then each as a ratio to the first build's."""
    print(name + ":")
    first = None
    for label, _ in builds:
        medians = [statistics.median(f[k] for f in figures[label]) for k in range(len(columns))]
        line = "  %-10s" % label + "".join("  %s %9.2f ms" % (c, m) for c, m in zip(columns, medians))
        if first is None:
            first = medians
        else:
            line += "   against %s:" % builds[0][0] + "".join(
                "  %s %.3fx" % (c, m / f if f else float("nan")) for c, m, f in zip(columns, medians, first))
        print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--only", default="exec,calls,commit")
    ap.add_argument("--loads", default="idle,busy")
    a = ap.parse_args()
    builds = []
    for b in a.builds:
        label, _, folder = b.partition("=")
        builds.append((label, os.path.join(os.path.abspath(folder), "tarnwick")))
    whole = ("wall", "CPU")
    daemon = ("wall", "daemon CPU", "with children CPU")
    cases = {"exec": ("exec, 20 tool calls", whole, bench_exec),
             "calls": ("daemon, 200 tool-exec calls", daemon + ("daemon CPU by perf",), bench_calls),
             "commit": ("daemon, commit turn", daemon, bench_commit)}
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    for load in a.loads.split(","):
        busy = BusyLoops(os.cpu_count()) if load == "busy" else None
        try:
            print("%s: load %.2f %.2f %.2f, %d runs a build and case, in turns" %
                  ((("beside %d busy loops" % os.cpu_count()) if busy else "idle",) + os.getloadavg() + (a.runs,)))
            for case in a.only.split(","):
                name, columns, fn = cases[case]
                report(name, columns, builds, fn(builds, a.runs))
                if case == "calls":
                    print("  then idle for %d s: " % IDLE_S +
                          ", ".join("%s %d wakeups" % (label, idle_wakeups[label]) for label, _ in builds))
        finally:
            if busy:
                busy.close()


if __name__ == "__main__":
    main()
