#!/usr/bin/env python3
"""Agent runs and mailboxes of a loopback `tarnwick gateway`, each next to a baseline, in one run:

1. 100 concurrent POST /v1/agent runs against a fake OpenAI-compatible model that streams one fixed reply,
   timed from the first post until every run reads "completed", next to 100 concurrent curl calls to that
   same fake model (goal: within 1.5x);
2. 10,000 mailbox posts and 10,000 reads, alternating, over one kept-alive connection, next to 20,000
   GET /health over one kept-alive connection (the same count of requests; goal: within 1.5x).

The gateway is `tarnwick gateway start --port 0` under a temporary HOME; the fake model is a threaded
HTTP/1.1 server in this process on 127.0.0.1. Nothing leaves loopback.

Usage: bench/orchestration_bench.py [--runs N] [--mail N] TARNWICK_BINARY
"""
import argparse
import http.client
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time


def sse_reply():
    chunks = [
        {"id": "s", "created": 1, "model": "m", "choices": [{"index": 0, "delta": {"content": "Fixed reply"}}]},
        {"id": "s", "created": 1, "model": "m", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
        {"id": "s", "created": 1, "model": "m", "choices": [],
         "usage": {"prompt_tokens": 10, "completion_tokens": 2, "total_tokens": 12}},
    ]
    body = "".join("data: " + json.dumps(c, separators=(",", ":")) + "\n\n" for c in chunks)
    return (body + "data: [DONE]\n\n").encode()


REPLY = sse_reply()


class FakeModel(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


class Gateway:
    def __init__(self, binary, home, model_url):
        product = os.path.join(home, ".ostrane", "products", "tarnwick")
        os.makedirs(product, exist_ok=True)
        with open(os.path.join(product, "providers.json"), "w") as f:
            json.dump({"providers": {"fake": {"baseUrl": model_url + "/v1", "apiKey": "sk-bench",
                                              "models": [{"id": "m"}]}}}, f)
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "TARNWICK_GATEWAY_TOKEN")}
        env["HOME"] = home
        self.log = os.path.join(home, "gateway.log")
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([binary, "gateway", "start", "--port", "0", "--cwd", home], cwd=home,
                                         env=env, stdout=out, stderr=subprocess.STDOUT)
        self.port = 0
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.port == 0:
            with open(self.log) as f:
                m = re.search(r'"Gateway started on port (\d+)', f.read())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.port == 0:
            self.stop()
            sys.exit("the gateway did not start:\n" + open(self.log).read())
        with open(os.path.join(product, "gateway", "token")) as f:
            self.token = f.read().strip()

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, conn, method, path, body=None):
        headers = {"Authorization": "Bearer " + self.token}
        data = None
        if body is not None:
            data = json.dumps(body)
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        reply = conn.getresponse()
        text = reply.read()
        return reply.status, text

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def concurrently(count, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except Exception as e:  # a failed request fails the benchmark below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit(f"{len(errors)} requests failed, first: {errors[0]!r}")
    return time.perf_counter() - start


def agent_runs(gw, count, tag):
    def post(i):
        conn = gw.connection()
        status, text = gw.call(conn, "POST", "/v1/agent",
                               {"message": "hi", "model": "fake/m", "run_id": f"{tag}-{i}"})
        conn.close()
        if status != 202:
            raise RuntimeError(f"POST /v1/agent answered {status}: {text[:200]!r}")

    start = time.perf_counter()
    concurrently(count, post)
    conn = gw.connection()
    pending = {f"{tag}-{i}" for i in range(count)}
    deadline = time.monotonic() + 300
    while pending and time.monotonic() < deadline:
        for run_id in list(pending):
            status, text = gw.call(conn, "GET", "/v1/runs/" + run_id)
            state = json.loads(text).get("status") if status == 200 else None
            if state == "completed":
                pending.discard(run_id)
            elif state == "failed":
                sys.exit(f"run {run_id} failed: {text[:300]!r}")
        if pending:
            time.sleep(0.01)
    conn.close()
    if pending:
        sys.exit(f"{len(pending)} runs did not complete")
    return time.perf_counter() - start


def curl_calls(model_url, count):
    body = json.dumps({"model": "m", "stream": True, "messages": [{"role": "user", "content": "hi"}]})

    def call(_):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-H",
                        "Content-Type: application/json", "--data-binary", body,
                        model_url + "/v1/chat/completions"], check=True)

    return concurrently(count, call)


def mailbox_round_trips(gw, count):
    conn = gw.connection()
    status, text = gw.call(conn, "POST", "/v1/mailbox", {"agent_id": "bench", "max_size": count})
    if status != 201:
        sys.exit(f"mailbox create answered {status}: {text!r}")
    message = {"from_agent": "a", "to_agent": "bench", "topic": "t", "payload": {"n": 1}}
    start = time.perf_counter()
    for _ in range(count):
        s1, t1 = gw.call(conn, "POST", "/v1/agent/bench/message", message)
        s2, t2 = gw.call(conn, "GET", "/v1/agent/bench/messages")
        if s1 != 200 or s2 != 200 or b'"payload"' not in t2:
            sys.exit(f"mailbox exchange answered {s1} {t1[:100]!r} / {s2} {t2[:100]!r}")
    elapsed = time.perf_counter() - start
    gw.call(conn, "DELETE", "/v1/mailbox/bench")
    conn.close()
    return elapsed


def health_requests(gw, count):
    conn = gw.connection()
    start = time.perf_counter()
    for _ in range(count):
        status, _ = gw.call(conn, "GET", "/health")
        if status != 200:
            sys.exit(f"GET /health answered {status}")
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--mail", type=int, default=10000)
    parser.add_argument("binary")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeModel)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    model_url = f"http://127.0.0.1:{server.server_address[1]}"

    with tempfile.TemporaryDirectory() as home:
        gw = Gateway(os.path.abspath(args.binary), home, model_url)
        try:
            agent_runs(gw, 5, "warm")  # model resolution and first-use costs
            runs = agent_runs(gw, args.runs, "bench")
            curls = curl_calls(model_url, args.runs)
            mail = mailbox_round_trips(gw, args.mail)
            health = health_requests(gw, 2 * args.mail)
        finally:
            gw.stop()
            server.shutdown()

    print(f"{args.runs} concurrent POST /v1/agent to completed: {runs * 1000:8.1f} ms")
    print(f"{args.runs} concurrent curl calls to the fake model: {curls * 1000:8.1f} ms"
          f"   ratio {runs / curls:.2f}x (goal <= 1.5x)")
    print(f"{args.mail} mailbox posts + {args.mail} reads, keep-alive: {mail * 1000:8.1f} ms"
          f" ({mail * 1e6 / (2 * args.mail):.0f} us/request)")
    print(f"{2 * args.mail} GET /health, keep-alive:            {health * 1000:8.1f} ms"
          f" ({health * 1e6 / (2 * args.mail):.0f} us/request)   ratio {mail / health:.2f}x (goal <= 1.5x)")


if __name__ == "__main__":
    main()
