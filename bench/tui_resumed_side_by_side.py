#!/usr/bin/env python3
"""The full-screen chat of each build named, side by side, in a real terminal (tmux, a private server):

- resumed (-r) on a conversation that holds one message of SIZE_MIB (10) MiB (lines of words, CJK and an
  emoji, made by `exec --prompt-file` against a loopback fake model): the time until the first frame shows the
  conversation's end, then for each of KEYS (10) typed keys the time until the input line shows it and the
  chat's CPU time for it (the process's threads' run time from /proc/<pid>/task/*/schedstat, read before the
  key and once the chat is idle after it), and the time Ctrl-C takes to end the chat;
- a bracketed paste of PASTE_LINES (10,000) lines, into the resumed chat after the keys and into a fresh
  chat: the time until the input line shows the paste's end and the chat's CPU time for it.

In each of ROUNDS (3) rounds the builds take turns, so a change of the machine's load meets them alike. Per
build: the median of the rounds (the keys' medians within a round), and with a build labelled `before` the
ratio of every other build's figures to it. The latency figures include tmux's polling (a capture every
5 ms or so); the CPU figures are the chat process's own.

Usage: bench/tui_resumed_side_by_side.py [label=tarnwick-binary ...]
       (default: this=build/tarnwick before=/work/main/build/tarnwick when that exists)
"""
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
KEYS = int(os.environ.get("KEYS", "10"))
SIZE_MIB = int(os.environ.get("SIZE_MIB", "10"))
PASTE_LINES = int(os.environ.get("PASTE_LINES", "10000"))
COLS, ROWS = 100, 40
ANSWER = "the answer to the big message"


def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta}
    if finish:
        choice["finish_reason"] = finish
    return "data: " + json.dumps({"id": "s", "created": 1, "model": "m", "choices": [choice]}) + "\n\n"


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        data = (chunk({"content": ANSWER}) + chunk({}, "stop") + "data: [DONE]\n\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Tmux:
    """One session on a private tmux server, its pane running `argv` with `env`."""

    count = 0

    def __init__(self, argv, env, cwd):
        Tmux.count += 1
        self.socket = "tuibench-%d-%d" % (os.getpid(), Tmux.count)
        cmd = "cd %s && exec env %s %s" % (
            cwd, " ".join("%s=%s" % kv for kv in env.items()), " ".join(argv))
        self.run("-f", "/dev/null", "new-session", "-d", "-s", "b", "-x", str(COLS), "-y", str(ROWS), cmd)
        self.pid = int(self.run("display-message", "-p", "-t", "b", "#{pane_pid}").strip())

    def run(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), check=True, capture_output=True,
                              text=True).stdout

    def capture(self):
        try:
            return self.run("capture-pane", "-p", "-t", "b")
        except subprocess.CalledProcessError:
            return ""

    def wait_for(self, *texts, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            screen = self.capture()
            if all(t in screen for t in texts):
                return time.monotonic()
            time.sleep(0.002)
        raise SystemExit("timed out waiting for %r; screen:\n%s" % (texts, self.capture()))

    def cpu_ms(self):
        total = 0
        for task in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (self.pid, task)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
        return total / 1e6

    def idle(self):
        """Waits until the chat spends no CPU for 100 ms."""
        last = self.cpu_ms()
        while True:
            time.sleep(0.1)
            now = self.cpu_ms()
            if now - last < 0.5:
                return
            last = now

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)


def paste_into(t, work, text):
    """The CPU time and the time until the input line shows the paste's end, of a paste into the chat of `t`."""
    with open(os.path.join(work, "paste.txt"), "w") as f:
        f.write(text)
    t.run("load-buffer", "-b", "p", os.path.join(work, "paste.txt"))
    before = t.cpu_ms()
    sent = time.monotonic()
    t.run("paste-buffer", "-p", "-b", "p", "-t", "b")
    shown = t.wait_for("end of the paste") - sent
    t.idle()
    return t.cpu_ms() - before, shown


def resumed(bin, env, work, conv_id, pasted):
    start = time.monotonic()
    t = Tmux([bin, "tui", "-m", "fake/m", "-r", conv_id], env, work)
    try:
        first = t.wait_for(ANSWER, "[idle] idle | connected", "the big message ends here") - start
        t.idle()
        latencies, cpus = [], []
        typed = ""
        for i in range(KEYS):
            key = "abcdefghijklmnopqrstuvwxyz"[i % 26]
            typed += key
            before = t.cpu_ms()
            sent = time.monotonic()
            t.run("send-keys", "-t", "b", "-l", key)
            latencies.append(t.wait_for("> " + typed) - sent)
            t.idle()
            cpus.append(t.cpu_ms() - before)
        paste_cpu, paste_shown = paste_into(t, work, pasted)
        sent = time.monotonic()
        t.run("send-keys", "-t", "b", "C-c")
        while os.path.exists("/proc/%d" % t.pid) and time.monotonic() - sent < 120:
            with open("/proc/%d/stat" % t.pid) as f:
                if f.read().split(") ")[-1].startswith("Z"):
                    break
            time.sleep(0.002)
        ended = time.monotonic() - sent
    finally:
        t.close()
    return {"first frame s": first, "key s": statistics.median(latencies), "key cpu ms": statistics.median(cpus),
            "resumed paste cpu ms": paste_cpu, "resumed paste s": paste_shown, "ctrl-c s": ended}


def paste(bin, env, work, text):
    t = Tmux([bin, "tui", "-m", "fake/m"], env, work)
    try:
        t.wait_for("[idle] idle | connected")
        t.idle()
        cpu, shown = paste_into(t, work, text)
    finally:
        t.close()
    return {"paste cpu ms": cpu, "paste s": shown}


def main():
    builds = sys.argv[1:]
    if not builds:
        builds = ["this=" + os.path.join(SRC, "build", "tarnwick")]
        if os.access("/work/main/build/tarnwick", os.X_OK):
            builds.append("before=/work/main/build/tarnwick")
    builds = [b.split("=", 1) for b in builds]
    tmp = tempfile.mkdtemp()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        home, work = os.path.join(tmp, "home"), os.path.join(tmp, "work")
        product = os.path.join(home, ".ostrane", "products", "tarnwick")
        os.makedirs(product)
        os.makedirs(work)
        with open(os.path.join(product, "providers.json"), "w") as f:
            json.dump({"providers": {"fake": {"baseUrl": "http://127.0.0.1:%d/v1" % server.server_address[1],
                                              "apiKey": "k", "models": [{"id": "m"}]}}}, f)
        lines, i, size = [], 0, 0
        while size < SIZE_MIB << 20:
            line = ("line %d of the big message: words words words \u4e2d\u6587 \U0001F600 and more words that "
                    "run past the width of the terminal's chat area\n" % i)
            lines.append(line)
            size += len(line.encode())
            i += 1
        lines.append("the big message ends here")
        with open(os.path.join(work, "big.txt"), "w") as f:
            f.write("".join(lines))
        env = {"HOME": home, "GIT_CONFIG_NOSYSTEM": "1", "TERM": "xterm-256color"}
        child_env = {k: v for k, v in os.environ.items()
                     if k not in ("CI", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "TARNWICK_STALL_REPORTS")}
        child_env.update(env)
        subprocess.run([builds[0][1], "exec", "--model", "fake/m", "--prompt-file", "big.txt"], cwd=work,
                       env=child_env, check=True, capture_output=True)
        conv = os.path.join(product, "conversations")
        conv_id = [n[:-5] for n in os.listdir(conv) if n.endswith(".json")][0]
        pasted = "".join("pasted line %d with a few words\n" % n for n in range(PASTE_LINES - 1))
        pasted += "end of the paste"
        figures = {label: [] for label, _ in builds}
        for _ in range(ROUNDS):
            for label, bin in builds:
                r = resumed(bin, env, work, conv_id, pasted)
                r.update(paste(bin, env, work, pasted))
                figures[label].append(r)
        names = list(figures[builds[0][0]][0].keys())
        median = {label: {n: statistics.median(r[n] for r in rs) for n in names} for label, rs in figures.items()}
        print("full-screen chat, %d MiB message resumed, %d keys, %d-line paste, %d rounds, load %s" % (
            SIZE_MIB, KEYS, PASTE_LINES, ROUNDS, open("/proc/loadavg").read().split()[0]))
        for label, _ in builds:
            line = "%-8s" % label + "".join("  %s %8.3f" % (n, median[label][n]) for n in names)
            print(line)
            if "before" in median and label != "before":
                print("%-8s" % "" + "".join(
                    "  %s x%.3f" % (n, median[label][n] / median["before"][n]) for n in names) + "  of before")
    finally:
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
