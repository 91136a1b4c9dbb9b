#!/usr/bin/env python3
"""Whole-process costs of the executable, side by side with a reference in one run, for one or two builds
(before and after a change):

  - `tarnwick version` next to `git --version`: wall time (median and minimum of many runs) and peak RSS;
  - `tarnwick exec` of a one-turn text prompt next to curl posting the same request to the same loopback
    fake provider;
  - `tarnwick exec` whose model calls a tool 20 times (21 model requests) next to 21 curl posts of the
    requests the exec sent;
  - the line-mode chat in a pseudo-terminal over many short turns: bytes written per turn (all write calls
    of the process), its resident size after 0, 100 and the last turn, next to the conversation file's size
    (the growth over all turns, and from turn 100 on, past the one-time costs of the first turns).

The fake provider is a Python HTTP/1.1 server on a loopback port that streams Chat Completions replies.
Every run uses a temporary HOME and working directory and runs without CI and provider keys.

Usage: bench/process_bench.py [--before OLD_BINARY] [--turns N] [--runs N] NEW_BINARY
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


def bench_chat(builds, turns, fake):
    print("line chat, %d short turns" % turns)
    fake.tool_calls = 0
    marks = sorted({0, min(100, turns), turns})
    for label, binary in builds:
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
            figures = {}
            conv_at_100 = 0
            written = wchar(pid)
            start = time.perf_counter()
            for t in range(turns + 1):
                if t in marks:
                    figures[t] = (rss_kib(pid), wchar(pid), rss_anon_kib(pid))
                if t == 100:
                    conv_at_100 = conversation_size(env.home)
                if t == turns:
                    break
                os.write(fd, b"hi %d\r" % t)
                wait_for(re.compile(rb"re: hi %d\b[\s\S]*\$ " % t))
            elapsed = time.perf_counter() - start
            conv = conversation_size(env.home)
            rss0 = figures[0][0]
            print("  %s: %.2f ms per turn, %.0f bytes written per turn, conversation file %.1f KiB" %
                  (label, elapsed * 1000 / turns, (figures[turns][1] - written) / turns, conv / 1024))
            print("  %s: RSS %s; growth %.2f MiB = %.2fx the conversation file" %
                  (label, ", ".join("%d turns %.1f MiB" % (t, figures[t][0] / 1024) for t in marks),
                   (figures[turns][0] - rss0) / 1024, (figures[turns][0] - rss0) * 1024 / max(conv, 1)),
                  flush=True)
            print("  %s: of which anonymous (heap) %s" %
                  (label, ", ".join("%d turns %.1f MiB" % (t, figures[t][2] / 1024) for t in marks)), flush=True)
            if turns > 100:
                # Past the first turns' one-time costs (tokenizer tables paged in, caches, pools).
                grown = figures[turns][0] - figures[100][0]
                print("  %s: growth from turn 100 on %.2f MiB = %.2fx what the file grew" %
                      (label, grown / 1024, grown * 1024 / max(conv - conv_at_100, 1)), flush=True)
            os.close(fd)
            os.kill(pid, 15)
            os.waitpid(pid, 0)
        finally:
            env.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary")
    ap.add_argument("--before")
    ap.add_argument("--turns", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=20)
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
            bench_chat(builds, a.turns, fake)
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
