#!/usr/bin/env python3
"""How long GET /health waits while the gateway streams large agent events to its readers.

The built `tarnwick gateway start` (and, with BEFORE=<an older tarnwick>, an older gateway after it) under a
temporary HOME whose one model is a loopback fake: each model answer is a text of MESSAGE_MIB MiB (10 by
default) streamed in 64 KiB deltas, so every run puts one event of that size into the gateway's log (its
assistant message) besides the small deltas. Agent runs are posted one after another for SECONDS seconds
while READERS (0, 4 and 8 by default) `curl` processes follow /v1/events, and a probe asks GET /health every
50 ms on a connection of its own. Prints, for each gateway and reader count, the probe's median, 90th
percentile and largest wait, the runs completed and the MiB the readers received.

Usage: [BEFORE=/path/to/old/tarnwick] bench/gateway_stream_bench.py [build-dir]
"""

import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(SRC, "build")
MESSAGE_MIB = float(os.environ.get("MESSAGE_MIB", "10"))
SECONDS = float(os.environ.get("SECONDS_EACH", "12"))
READERS = [int(n) for n in os.environ.get("READERS", "0 4 8").split()]
TOKEN = "stream-bench-token"


def chunk(delta=None, finish=None):
    choice = {"index": 0, "delta": delta or {}}
    if finish:
        choice["finish_reason"] = finish
    body = {"id": "s", "created": 1, "model": "m", "choices": [choice]}
    return b"data: " + json.dumps(body).encode() + b"\n\n"


def model_answer():
    piece = ("x" * 1023 + "\n") * 64  # 64 KiB of text a delta
    count = max(1, int(MESSAGE_MIB * 16))
    out = [chunk({"content": piece}) for _ in range(count)]
    out.append(chunk(finish="stop"))
    usage = {"id": "s", "created": 1, "model": "m", "choices": [],
             "usage": {"prompt_tokens": 100, "completion_tokens": 5, "total_tokens": 105}}
    out.append(b"data: " + json.dumps(usage).encode() + b"\n\n")
    out.append(b"data: [DONE]\n\n")
    return b"".join(out)


ANSWER = model_answer()


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        try:
            self.wfile.write(ANSWER)
        except (BrokenPipeError, ConnectionResetError):  # the gateway stopped during the answer
            pass

    def log_message(self, *args):
        pass


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, timeout=120):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Authorization": f"Bearer {TOKEN}",
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read()


def health_wait(port):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
    return time.monotonic() - t0


def one_case(binary, model_port, readers):
    home = tempfile.mkdtemp(prefix="gateway-stream-bench-")
    product = os.path.join(home, ".ostrane/products/tarnwick")
    os.makedirs(product)
    with open(os.path.join(product, "providers.json"), "w") as f:
        json.dump({"providers": {"fake": {"baseUrl": f"http://127.0.0.1:{model_port}/v1",
                                          "apiKey": "sk-test", "models": [{"id": "m"}]}}}, f)
    with open(os.path.join(product, "tarnwick.json"), "w") as f:
        json.dump({"gateway": {"auth": {"token": TOKEN}}}, f)
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "TARNWICK_GATEWAY_TOKEN")}
    env["HOME"] = home
    log = open(os.path.join(home, "gateway.log"), "w")
    gateway = subprocess.Popen([binary, "gateway", "start", "--port", str(port), "--home", home, "--cwd", home],
                               stdout=log, stderr=subprocess.STDOUT, env=env, cwd=home)
    streams = []
    try:
        for _ in range(600):
            try:
                health_wait(port)
                break
            except OSError:
                time.sleep(0.05)
        for i in range(readers):
            out = open(os.path.join(home, f"reader{i}.out"), "wb")
            streams.append((subprocess.Popen(
                ["curl", "-sN", "-H", f"Authorization: Bearer {TOKEN}", f"http://127.0.0.1:{port}/v1/events"],
                stdout=out), out))
        time.sleep(0.5)  # the readers follow the log
        stop = threading.Event()
        runs = [0]

        def post_runs():
            n = 0
            while not stop.is_set():
                n += 1
                run_id = f"run-{n}"
                request(port, "POST", "/v1/agent", {"message": "go", "model": "fake/m", "run_id": run_id})
                while not stop.is_set():
                    try:
                        _, body = request(port, "GET", f"/v1/runs/{run_id}")
                    except urllib.error.HTTPError as e:  # not listed until the run has begun
                        if e.code != 404:
                            raise
                        body = b"{}"
                    if json.loads(body).get("status") in ("completed", "failed"):
                        runs[0] += 1
                        break
                    time.sleep(0.02)

        poster = threading.Thread(target=post_runs, daemon=True)
        poster.start()
        time.sleep(1.0)  # the first run is streaming
        waits = []
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            waits.append(health_wait(port))
            time.sleep(0.05)
        stop.set()
        poster.join(timeout=120)
        received = 0
        for p, out in streams:
            p.terminate()
            p.wait()
            out.close()
            received += os.path.getsize(out.name)
        waits.sort()
        return {"median": statistics.median(waits), "p90": waits[int(len(waits) * 0.9)], "max": waits[-1],
                "runs": runs[0], "received_mib": received / (1 << 20)}
    finally:
        for p, out in streams:
            if p.poll() is None:
                p.kill()
                p.wait()
        gateway.send_signal(signal.SIGTERM)
        try:
            gateway.wait(timeout=30)
        except subprocess.TimeoutExpired:
            gateway.kill()
            gateway.wait()
        log.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    model = ThreadingServer(("127.0.0.1", 0), Model)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    binaries = [("new", os.path.join(BUILD, "tarnwick"))]
    if os.environ.get("BEFORE"):
        binaries.append(("before", os.environ["BEFORE"]))
    print(f"{MESSAGE_MIB:g} MiB agent events, {SECONDS:g} s a case; GET /health waits in seconds")
    results = {}
    for name, binary in binaries:
        for readers in READERS:
            r = one_case(binary, model.server_address[1], readers)
            results[(name, readers)] = r
            print(f"{name:6} {readers} readers: median {r['median']:.3f} p90 {r['p90']:.3f} max {r['max']:.3f}"
                  f" ({r['runs']} runs, readers got {r['received_mib']:.0f} MiB)", flush=True)
    for name, _ in binaries:
        base = results[(name, READERS[0])]
        for readers in READERS[1:]:
            r = results[(name, readers)]
            print(f"{name}: {readers} readers against {READERS[0]}: p90 {r['p90'] - base['p90']:+.3f} s,"
                  f" max {r['max'] - base['max']:+.3f} s")
    model.shutdown()


if __name__ == "__main__":
    main()
