#!/usr/bin/env python3
"""Live ACP figures against the shipped `tarnwick gateway start` on loopback, side by side in one run:

  - time to the first output byte of a fake backend run through `acp.sessions.run` (the output seen in
    `acp.ui.get`, polled every 2 ms) next to starting the same script with `sh -c` and reading its first byte;
  - the gateway's CPU time while 20 clients follow `GET /v1/acp/events/stream` over one running session whose
    backend prints a line every 100 ms, as a share of one core;
  - how many copies of each line of a run's output (40 numbered lines, one every 50 ms) reach one reader of
    `GET /v1/acp/events/stream` that follows the run live, and one that connects after it has ended (goal:
    one copy each).

Usage: bench/acp_live_bench.py [--runs N] TARNWICK_BINARY
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

BACKEND = """#!/bin/sh
for m; do :; done
case "$m" in
  lines) i=0; while [ $i -lt 40 ]; do printf 'line-%04d %s\n' $i "................................"; i=$((i+1)); sleep 0.05; done;;
  ticks) i=0; while [ $i -lt 200 ]; do echo "tick $i"; i=$((i+1)); sleep 0.1; done;;
  *) echo first; exec sleep 2;;
esac
"""


class Gateway:
    def __init__(self, binary, home):
        self.home = home
        product = os.path.join(home, ".ostrane", "products", "tarnwick")
        os.makedirs(product, exist_ok=True)
        self.backend = os.path.join(home, "backend.sh")
        with open(self.backend, "w") as f:
            f.write(BACKEND)
        os.chmod(self.backend, 0o755)
        with open(os.path.join(product, "tarnwick.json"), "w") as f:
            json.dump({"acp": {"targets": {"fake": {"backend": "codex", "command": self.backend}}}}, f)
        env = {k: v for k, v in os.environ.items() if k != "CI"}
        env["HOME"] = home
        self.log = open(os.path.join(home, "gateway.out"), "w+")
        self.proc = subprocess.Popen([binary, "gateway", "start", "--port", "0", "--home", home, "--cwd", home],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(400):
            self.log.seek(0)
            m = re.search(r"Gateway started on port (\d+)", self.log.read())
            if m:
                self.port = int(m.group(1))
                break
            time.sleep(0.025)
        if self.port is None:
            raise RuntimeError("gateway did not start")
        with open(os.path.join(product, "gateway", "token")) as f:
            self.token = f.read().strip()

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Authorization": "Bearer " + self.token,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read())

    def rpc(self, method, params):
        frame = {"type": "req", "id": "1", "method": method, "params": params}
        return self.call("POST", "/v1/rpc", frame)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def first_output_through_gateway(gw, session, run_id):
    start = time.perf_counter()
    gw.rpc("acp.sessions.run", {"session_id": session, "message": "go", "run_id": run_id})
    while True:
        snapshot = gw.rpc("acp.ui.get", {})["payload"]["snapshot"]
        for node in snapshot["nodes"]:
            if node.get("id") == "run:" + run_id and node.get("summary") == "first":
                return (time.perf_counter() - start) * 1000
        if time.perf_counter() - start > 10:
            raise RuntimeError("no live output")
        time.sleep(0.002)


def first_output_direct(backend):
    start = time.perf_counter()
    p = subprocess.Popen(["sh", "-c", backend + " go"], stdout=subprocess.PIPE)
    p.stdout.read(1)
    took = (time.perf_counter() - start) * 1000
    p.kill()
    p.wait()
    return took


def stream_body(gw):
    """The whole body of one GET /v1/acp/events/stream, read until the stream ends."""
    req = urllib.request.Request("http://127.0.0.1:%d/v1/acp/events/stream" % gw.port,
                                 headers={"Authorization": "Bearer " + gw.token})
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.read().decode()


def copies_per_line(body):
    counts = [body.count("line-%04d " % i) for i in range(40)]
    return sum(counts) / len(counts)


def settle(gw, run_id):
    for _ in range(1000):
        run = gw.rpc("acp.runs.get", {"run_id": run_id})["payload"]["run"]
        if run["status"] not in ("running", "cancelling"):
            return
        time.sleep(0.01)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("binary")
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="tw-acp-bench-")
    gw = Gateway(os.path.abspath(args.binary), home)
    try:
        gw.call("POST", "/v1/acp/sessions", {"target_id": "fake", "session_key": "bench", "session_id": "s1"})
        via, direct = [], []
        for i in range(args.runs):
            direct.append(first_output_direct(gw.backend))
            via.append(first_output_through_gateway(gw, "s1", "r%d" % i))
            gw.rpc("acp.runs.cancel", {"run_id": "r%d" % i})
            settle(gw, "r%d" % i)
        d, v = statistics.median(direct), statistics.median(via)
        print("first output byte (median of %d): sh -c %.1f ms, acp.sessions.run + acp.ui.get %.1f ms, "
              "ratio %.2fx, goal %.1f ms (1.2x + 50 ms): %s" % (args.runs, d, v, v / d, 1.2 * d + 50,
                                                               "met" if v <= 1.2 * d + 50 else "not met"))

        gw.rpc("acp.sessions.run", {"session_id": "s1", "message": "lines", "run_id": "lines"})
        while gw.rpc("acp.runs.get", {"run_id": "lines"})["payload"]["run"]["status"] != "running":
            time.sleep(0.005)
        live = stream_body(gw)
        settle(gw, "lines")
        after = stream_body(gw)
        print("copies of each output line: a reader following the run %.2f (%d bytes), a reader connecting "
              "after it ended %.2f (%d bytes); goal 1.00" % (copies_per_line(live), len(live),
                                                             copies_per_line(after), len(after)))

        gw.rpc("acp.sessions.run", {"session_id": "s1", "message": "ticks", "run_id": "ticks"})
        time.sleep(0.5)
        curl = shutil.which("curl")
        streams = [subprocess.Popen([curl, "-sS", "-N", "-H", "Authorization: Bearer " + gw.token,
                                     "http://127.0.0.1:%d/v1/acp/events/stream" % gw.port],
                                    stdout=subprocess.DEVNULL) for _ in range(20)]
        time.sleep(1)
        cpu0, t0 = gw.cpu_seconds(), time.perf_counter()
        time.sleep(5)
        share = (gw.cpu_seconds() - cpu0) / (time.perf_counter() - t0) * 100
        print("20 live UI streams over one running session for 5 s: gateway CPU %.1f%% of one core "
              "(goal under 5%%): %s" % (share, "met" if share < 5 else "not met"))
        for s in streams:
            s.kill()
            s.wait()
        gw.rpc("acp.runs.cancel", {"run_id": "ticks"})
        settle(gw, "ticks")
    finally:
        gw.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
