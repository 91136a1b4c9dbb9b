#!/usr/bin/env python3
"""Whole-process costs of the executable, side by side with a reference in one run, for one or two builds
(before and after a change):

  - `tarnwick version` next to `git --version`: wall time (median and minimum of many runs) and peak RSS;
  - `tarnwick exec` of a one-turn text prompt next to curl posting the same request to the same loopback
    fake provider;
  - `tarnwick exec` whose model calls a tool 20 times (21 model requests) next to 21 curl posts of the
    requests the exec sent;
  - the line-mode chat in a pseudo-terminal over many short turns: bytes written per turn (all write calls
    of the process), and its resident size from turn 100 on (past the one-time costs of the first turns),
    read every 50 turns once the turn has settled, next to the conversation file's size: the growth over
    the file's growth, from the first and last readings and as the slope of all of them, the median of
    several chats per build.

The fake provider is a Python HTTP/1.1 server on a loopback port that streams Chat Completions replies.
Every run uses a temporary HOME and working directory and runs without CI and provider keys.

Usage: bench/process_bench.py [--before OLD_BINARY] [--turns N] [--runs N] [--chat-runs N] [--only WHAT] NEW_BINARY
"""
import argparse
import json
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KEY_VARS = ["QWEN_API_KEY", "DASHSCOPE_API_KEY", "KIMI_API_KEY", "MOONSHOT_API_KEY", "KIMI_CODING_API_KEY",
            "OPENROUTER_API_KEY", "OPENAI_API_KEY", "OPEN_ROUTER_API_KEY", "CI"]


def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta}
    if finish:
        choice["finish_reason"] = finish
    return json.dumps({"id": "s", "created": 1, "model": "m", "choices": [choice]})


def sse(chunks):
    usage = {"id": "s", "created": 1, "model": "m", "choices": [],
             "usage": {"prompt_tokens": 100, "completion_tokens": 5, "total_tokens": 105}}
    lines = ["data: " + c + "\n\n" for c in chunks + [json.dumps(usage)]]
    return ("".join(lines) + "data: [DONE]\n\n").encode()


def text_reply(text):
    return sse([chunk({"content": text}), chunk({}, "stop")])


def tool_reply(n):
    call = {"index": 0, "id": "call_%d" % n, "type": "function",
            "function": {"name": "read_file", "arguments": json.dumps({"path": "prompt.txt"})}}
    return sse([chunk({"tool_calls": [call]}), chunk({}, "tool_calls")])


class Fake:
    """The provider: answers with a tool call while a request carries fewer than `tool_calls` tool messages,
    then with text (the last user message's text behind "re: ")."""

    def __init__(self):
        self.tool_calls = 0
        self.bodies = []
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                fake.bodies.append(body)
                try:
                    messages = json.loads(body).get("messages", [])
                except ValueError:
                    messages = []
                tools = sum(1 for m in messages if m.get("role") == "tool")
                if tools < fake.tool_calls:
                    reply = tool_reply(tools)
                else:
                    users = [m for m in messages if m.get("role") == "user"]
                    text = users[-1].get("content", "") if users else ""
                    if isinstance(text, list):
                        text = " ".join(p.get("text", "") for p in text if isinstance(p, dict))
                    reply = text_reply("re: " + str(text))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if k not in KEY_VARS}
    env["HOME"] = home
    env["GIT_CONFIG_NOSYSTEM"] = "1"
    return env


def timed(argv, env=None, cwd=None):
    """Wall milliseconds of one run (output discarded). Without a working directory the child starts through
    posix_spawn, the cheapest start Python has, so the reference's figure carries little of the driver."""
    start = time.perf_counter()
    if cwd is None:
        devnull = [(os.POSIX_SPAWN_OPEN, fd, os.devnull, os.O_WRONLY, 0) for fd in (1, 2)]
        pid = os.posix_spawnp(argv[0], argv, env if env is not None else os.environ, file_actions=devnull)
    else:
        pid = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid
    _, status, _ = os.wait4(pid, 0)
    wall = (time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed with %d" % (" ".join(argv), os.waitstatus_to_exitcode(status)))
    return wall


def peak_rss_kib(argv, env=None, cwd=None):
    """Peak resident size of one run through GNU time (a vfork from this driver would report the driver's
    own size); None without it."""
    if not os.path.exists("/usr/bin/time"):
        return None
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + argv, env=env, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(out.read().split()[-1])


def report(name, median, low, rss_kib=None, reference=None):
    line = "  %-34s median %8.2f ms  min %8.2f ms" % (name, median, low)
    if rss_kib is not None:
        line += "  peak RSS %6.2f MiB" % (rss_kib / 1024)
    if reference:
        line += "  %.2fx" % (median / reference)
    print(line, flush=True)


class Env:
    def __init__(self, fake):
        self.home = tempfile.mkdtemp(prefix="tw-bench-home-")
        self.work = tempfile.mkdtemp(prefix="tw-bench-work-")
        product = os.path.join(self.home, ".ostrane", "products", "tarnwick")
        os.makedirs(product)
        with open(os.path.join(product, "providers.json"), "w") as f:
            json.dump({"providers": {"fake": {"baseUrl": fake.url + "/v1", "apiKey": "sk-test",
                                              "models": [{"id": "m"}]}}}, f)
        with open(os.path.join(self.work, "prompt.txt"), "w") as f:
            f.write("Say hello.")
        self.env = clean_env(self.home)
        self.runs = 0

    def exec_argv(self, binary):
        self.runs += 1
        return [binary, "exec", "--model", "fake/m", "--prompt-file", "prompt.txt", "--log-file",
                "logs/%d.jsonl" % self.runs]

    def close(self):
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)


def curl_argv(url, body_file):
    return ["curl", "-sS", "-N", "-o", "/dev/null", "-X", "POST", url + "/v1/chat/completions", "-H",
            "Authorization: Bearer sk-test", "-H", "Content-Type: application/json", "--data-binary",
            "@" + body_file]


def bench_version(builds, runs):
    print("version (%d runs each, interleaved)" % runs)
    commands = [("git --version", ["git", "--version"])] + \
        [("%s: tarnwick version" % label, [binary, "version"]) for label, binary in builds]
    walls = {name: [] for name, _ in commands}
    for name, argv in commands:
        timed(argv)  # warm the caches
    for _ in range(runs):
        for name, argv in commands:
            walls[name].append(timed(argv))
    git = statistics.median(walls["git --version"])
    for name, argv in commands:
        w = walls[name]
        report(name, statistics.median(w), min(w), peak_rss_kib(argv), None if argv[0] == "git" else git)


def bench_exec(builds, runs, fake, tool_calls):
    name = "one text turn" if tool_calls == 0 else "%d tool calls" % tool_calls
    print("exec, %s (%d runs each)" % (name, runs))
    fake.tool_calls = tool_calls
    for label, binary in builds:
        env = Env(fake)
        try:
            fake.bodies.clear()
            timed(env.exec_argv(binary), env.env, env.work)
            bodies = list(fake.bodies)
            files = []
            for i, b in enumerate(bodies):
                path = os.path.join(env.work, "body%d.json" % i)
                with open(path, "wb") as f:
                    f.write(b)
                files.append(path)
            # Exec and curl runs alternate, so a change of the machine's load reaches both alike.
            walls, curl = [], []
            for _ in range(runs):
                walls.append(timed(env.exec_argv(binary), env.env, env.work))
                start = time.perf_counter()
                for path in files:
                    timed(curl_argv(fake.url, path), env.env)
                curl.append((time.perf_counter() - start) * 1000)
            rss = peak_rss_kib(env.exec_argv(binary), env.env, env.work)
            c = statistics.median(curl)
            report("%s: %d curl posts" % (label, len(files)), c, min(curl))
            report("%s: tarnwick exec" % label, statistics.median(walls), min(walls), rss, c)
        finally:
            env.close()


def read_proc(pid, name):
    with open("/proc/%d/%s" % (pid, name)) as f:
        return f.read()


def rss_kib(pid):
    return int(re.search(r"VmRSS:\s+(\d+)", read_proc(pid, "status")).group(1))


def rss_anon_kib(pid):
    """The private part of the resident size (heap, stacks), without pages mapped from files."""
    return int(re.search(r"RssAnon:\s+(\d+)", read_proc(pid, "status")).group(1))


def wchar(pid):
    return int(re.search(r"wchar: (\d+)", read_proc(pid, "io")).group(1))


def conversation_size(home):
    """The size of the largest conversation file under `home` (0 without one)."""
    conv_dir = os.path.join(home, ".ostrane", "products", "tarnwick", "conversations")
    if not os.path.isdir(conv_dir):
        return 0
    sizes = [os.path.getsize(os.path.join(conv_dir, n)) for n in os.listdir(conv_dir) if n.endswith(".json")]
    return max(sizes, default=0)


def settled_rss(pid, settle):
    """VmRSS and RssAnon (KiB) once the process has been idle for `settle` seconds after a turn, so the
    reading does not catch the end of the turn's save on the worker threads."""
    time.sleep(settle)
    return rss_kib(pid), rss_anon_kib(pid)


def slope(points):
    """The least-squares slope of (x, y) points."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0


def chat_run(binary, turns, fake, step, settle):
    """One chat of `turns` short turns in a pseudo-terminal. Reads the resident size after turn 100 and
    every `step` turns after it, each once the turn has settled, with the conversation file's size at the
    same moment. Gives the figures of the run."""
    env = Env(fake)
    try:
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(env.work)
            os.execve(binary, [binary, "-m", "fake/m"], env.env)
        out = bytearray()

        def wait_for(pattern, timeout=30):
            deadline = time.time() + timeout
            while True:
                m = pattern.search(out)
                if m:
                    del out[:m.end()]
                    return
                left = deadline - time.time()
                if left <= 0:
                    raise RuntimeError("chat: no %r in %r" % (pattern.pattern, bytes(out[-300:])))
                r, _, _ = select.select([fd], [], [], left)
                if r:
                    out.extend(os.read(fd, 65536))

        wait_for(re.compile(rb"\$ "))
        first = min(100, turns)
        samples = []  # (turn, VmRSS KiB, RssAnon KiB, file bytes)
        written = wchar(pid)
        start = time.perf_counter()
        paused = 0.0
        for t in range(turns + 1):
            if t >= first and ((t - first) % step == 0 or t == turns):
                before = time.perf_counter()
                rss, anon = settled_rss(pid, settle)
                samples.append((t, rss, anon, conversation_size(env.home)))
                paused += time.perf_counter() - before
            if t == turns:
                break
            os.write(fd, b"hi %d\r" % t)
            wait_for(re.compile(rb"re: hi %d\b[\s\S]*\$ " % t))
        elapsed = time.perf_counter() - start - paused
        total_written = wchar(pid) - written
        os.close(fd)
        os.kill(pid, 15)
        os.waitpid(pid, 0)
    finally:
        env.close()
    t0, rss0, anon0, file0 = samples[0]
    t1, rss1, anon1, file1 = samples[-1]
    grown = max(file1 - file0, 1)
    file_per_turn = slope([(t, f) for t, _, _, f in samples])
    return {
        "ms_per_turn": elapsed * 1000 / turns,
        "written_per_turn": total_written / turns,
        "file_kib": file1 / 1024,
        "rss": (rss0, rss1),
        # Growth over the file's growth between the first and the last reading...
        "ratio": (rss1 - rss0) * 1024 / grown,
        "anon_ratio": (anon1 - anon0) * 1024 / grown,
        # ...and the slope of all readings over the file's slope, which one odd reading moves less.
        "slope_ratio": slope([(t, r * 1024) for t, r, _, _ in samples]) / max(file_per_turn, 1),
        "anon_slope_ratio": slope([(t, a * 1024) for t, _, a, _ in samples]) / max(file_per_turn, 1),
    }


def bench_chat(builds, turns, fake, runs, step=50, settle=0.2):
    """The line chat's resident-size growth from turn 100 to the last turn, divided by the conversation file's
    growth over the same turns (the anchor), for each build: the median of `runs` chats, the builds' runs
    interleaved so a change of the machine's load reaches both alike."""
    print("line chat, %d short turns, %d runs per build, readings every %d turns from turn 100 on" %
          (turns, runs, step))
    fake.tool_calls = 0
    results = {label: [] for label, _ in builds}
    for _ in range(runs):
        for label, binary in builds:
            results[label].append(chat_run(binary, turns, fake, step, settle))
    for label, _ in builds:
        rs = results[label]

        def med(key):
            return statistics.median(r[key] for r in rs)

        def spread(key):
            return "%.2fx median (%s)" % (med(key), " ".join("%.2f" % r[key] for r in rs))

        print("  %s: %.2f ms per turn, %.0f bytes written per turn, conversation file %.1f KiB" %
              (label, med("ms_per_turn"), med("written_per_turn"), med("file_kib")))
        print("  %s: RSS at turn 100 %.1f MiB, at turn %d %.1f MiB" %
              (label, statistics.median(r["rss"][0] for r in rs) / 1024, turns,
               statistics.median(r["rss"][1] for r in rs) / 1024))
        print("  %s: RSS growth / file growth, turn 100 to %d: %s" % (label, turns, spread("ratio")))
        print("  %s:   slope of all readings: %s" % (label, spread("slope_ratio")))
        print("  %s: anonymous (heap) growth / file growth: %s; slope %s" %
              (label, spread("anon_ratio"), spread("anon_slope_ratio")), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--before")
    ap.add_argument("--turns", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--chat-runs", type=int, default=3)
    ap.add_argument("--only", choices=["version", "exec", "tools", "chat"])
    a = ap.parse_args()
    builds = ([("before", os.path.abspath(a.before))] if a.before else []) + [("after", os.path.abspath(a.binary))]
    fake = Fake()
    try:
        if a.only in (None, "version"):
            bench_version(builds, a.runs * 10)
        if a.only in (None, "exec"):
            bench_exec(builds, a.runs, fake, 0)
        if a.only in (None, "tools"):
            bench_exec(builds, max(3, a.runs // 4), fake, 20)
        if a.only in (None, "chat"):
            bench_chat(builds, a.turns, fake, a.chat_runs)
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
