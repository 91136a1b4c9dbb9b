#!/usr/bin/env python3
"""Daemon task API figures on loopback, with the built binary in a temporary HOME:

1. POST /v1/task to its 201 against starting `tarnwick server --port 0` by hand until its listen line (the
   difference is the daemon's spawn and the registration round trip);
2. 50 sequential GET /v1/task/<id>/status through the daemon's proxy against the same requests sent to the
   child directly (one kept-alive connection each).

Usage: bench/task_api_bench.py [build-dir]   (default: build; the tarnwick target must be built)
"""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROUNDS = 5
REQUESTS = 50


def wait_for(path, pattern, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if os.path.exists(path):
            m = re.search(pattern, open(path, encoding="utf-8", errors="replace").read())
            if m:
                return m
        time.sleep(0.005)
    raise SystemExit(f"timed out waiting for {pattern!r} in {path}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    binary = os.path.abspath(os.path.join(build, "tarnwick"))
    tmp = tempfile.mkdtemp(prefix="task-api-bench-")
    serve = os.path.join(tmp, "serve")
    product = os.path.join(serve, ".ostrane", "products", "tarnwick")
    os.makedirs(product)
    # A provider nobody answers: neither start-up nor the status route calls the model.
    with open(os.path.join(product, "providers.json"), "w", encoding="utf-8") as f:
        f.write('{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-bench","models":[{"id":"m"}]}}}')
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "TARNWICK_SERVER_TOKEN", "OPENAI_API_KEY")}
    env["HOME"] = serve
    procs = []
    try:
        by_hand = []
        for i in range(ROUNDS):
            work = os.path.join(tmp, f"hand{i}")
            os.makedirs(work)
            log = os.path.join(tmp, f"hand{i}.log")
            start = time.monotonic()
            p = subprocess.Popen([binary, "server", "--port", "0"], cwd=work, env=env,
                                 stdout=open(log, "w"), stderr=subprocess.STDOUT)
            wait_for(log, r"Listening on port [0-9]+")
            by_hand.append(time.monotonic() - start)
            p.send_signal(signal.SIGTERM)
            p.wait()

        daemon_log = os.path.join(tmp, "daemon.log")
        daemon = subprocess.Popen([binary, "daemon", "--port", "0", "--serve", serve], cwd=serve, env=env,
                                  stdout=open(daemon_log, "w"), stderr=subprocess.STDOUT)
        procs.append(daemon)
        info = os.path.join(product, "daemon.json")
        port = int(wait_for(info, r'"port":([0-9]+)').group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port)
        created = []
        task = None
        for i in range(ROUNDS):
            work = os.path.join(tmp, f"task{i}")
            os.makedirs(work)
            start = time.monotonic()
            conn.request("POST", "/v1/task", json.dumps({"cwd": work}), {"Content-Type": "application/json"})
            answer = conn.getresponse()
            body = answer.read()
            created.append(time.monotonic() - start)
            if answer.status != 201:
                raise SystemExit(f"create answered {answer.status}: {body!r}")
            task = json.loads(body)["task"]

        # The child's own token, from its environment, for the direct requests.
        last = os.path.realpath(os.path.join(tmp, f"task{ROUNDS - 1}"))
        token = None
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                stat = open(f"/proc/{entry}/stat").read()
                cwd = os.readlink(f"/proc/{entry}/cwd")
                environ = open(f"/proc/{entry}/environ", "rb").read().split(b"\0")
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == daemon.pid and cwd == last:
                token = next(e for e in environ if e.startswith(b"TARNWICK_SERVER_TOKEN=")).split(b"=", 1)[1]
        if token is None:
            raise SystemExit("child of the last task not found")

        def run(c, path, headers):
            start = time.monotonic()
            for _ in range(REQUESTS):
                c.request("GET", path, headers=headers)
                r = c.getresponse()
                r.read()
                if r.status != 200:
                    raise SystemExit(f"{path} answered {r.status}")
            return time.monotonic() - start

        direct = http.client.HTTPConnection("127.0.0.1", task["port"])
        headers = {"Authorization": "Bearer " + token.decode()}
        run(direct, "/v1/status", headers)
        run(conn, f"/v1/task/{task['id']}/status", {})
        direct_s = min(run(direct, "/v1/status", headers) for _ in range(3))
        proxied_s = min(run(conn, f"/v1/task/{task['id']}/status", {}) for _ in range(3))

        hand_ms = 1000 * sum(by_hand) / len(by_hand)
        create_ms = 1000 * sum(created) / len(created)
        print(f"start: tarnwick server by hand to its listen line {hand_ms:.1f} ms, "
              f"POST /v1/task to 201 {create_ms:.1f} ms, ratio {create_ms / hand_ms:.2f}x (goal 1.3x)")
        print(f"status x{REQUESTS}: direct {1000 * direct_s:.1f} ms, through the proxy {1000 * proxied_s:.1f} ms, "
              f"ratio {proxied_s / direct_s:.2f}x (goal 2x)")
        conn.request("POST", "/v1/shutdown")
        conn.getresponse().read()
        daemon.wait(timeout=20)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
