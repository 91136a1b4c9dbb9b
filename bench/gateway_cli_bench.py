#!/usr/bin/env python3
"""`tarnwick gateway health` as a whole process next to curl posting the same request frame to the same
loopback gateway: wall time (median and minimum of many runs) and peak RSS of each.

The gateway is `tarnwick gateway start --port 0` under a temporary HOME; the client gets its token from
TARNWICK_GATEWAY_TOKEN, curl from an Authorization header.

Needs GNU time (/usr/bin/time) for the peak RSS.

Usage: bench/gateway_cli_bench.py [--runs N] TARNWICK_BINARY
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv, env, rss_file):
    # GNU time reports the child's own peak RSS; a child forked from this interpreter would count the
    # interpreter's pages as its own.
    start = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} exited with {status}")
    with open(rss_file) as f:
        return wall, int(f.read().split()[-1])


def measure(argv, env, runs, rss_file):
    walls, rss = [], 0
    for _ in range(runs):
        wall, maxrss = run_once(argv, env, rss_file)
        walls.append(wall * 1000)
        rss = max(rss, maxrss)
    return statistics.median(walls), min(walls), rss / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("binary")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "TARNWICK_GATEWAY_TOKEN")}
        env["HOME"] = home
        log = open(os.path.join(home, "gateway.log"), "w+")
        gateway = subprocess.Popen([args.binary, "gateway", "start", "--port", "0", "--home", home, "--cwd", home],
                                   env=env, stdout=log, stderr=subprocess.STDOUT, cwd=home)
        try:
            port = None
            for _ in range(400):
                log.seek(0)
                m = re.search(r'"Gateway started on port (\d+)', log.read())
                if m:
                    port = int(m.group(1))
                    break
                time.sleep(0.05)
            if port is None:
                sys.exit("the gateway did not start")
            with open(os.path.join(home, ".ostrane/products/tarnwick/gateway/token")) as f:
                token = f.read()
            url = f"http://127.0.0.1:{port}"
            client_env = dict(env, TARNWICK_GATEWAY_TOKEN=token)
            frame = '{"type":"req","id":"00000000-0000-4000-8000-000000000000","method":"health","params":null}'
            cli = measure([args.binary, "gateway", "health", "--url", url, "--home", home, "--cwd", home],
                          client_env, args.runs, os.path.join(home, "rss"))
            curl = measure(["curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                            f"Authorization: Bearer {token}", "--data-binary", frame, url + "/v1/rpc"],
                           env, args.runs, os.path.join(home, "rss"))
        finally:
            gateway.kill()
            gateway.wait()
    print(f"{'':24} {'median ms':>10} {'min ms':>8} {'peak RSS MB':>12}")
    for name, (med, low, rss) in (("tarnwick gateway health", cli), ("curl", curl)):
        print(f"{name:24} {med:10.1f} {low:8.1f} {rss:12.1f}")
    print(f"wall time ratio (median): {cli[0] / curl[0]:.2f}x")


if __name__ == "__main__":
    main()
