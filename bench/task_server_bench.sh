#!/usr/bin/env bash
# Task server figure on loopback: GET /v1/status over 100 keep-alive connections against `tarnwick server`
# and against the HTTP toolkit's server answering a constant body (the load tool of gateway_bench).
# Usage: bench/task_server_bench.sh [build-dir]   (configures the build with -DTARNWICK_BENCH=ON when needed)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
conns=${CONNECTIONS:-100}
ms=${DURATION_MS:-5000}

[ -f "$build/CMakeCache.txt" ] && cmake -S "$src" -B "$build" -DTARNWICK_BENCH=ON >/dev/null || cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target bench_gateway_bench tarnwick >/dev/null
bin=$build/bench_gateway_bench

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 8192

wait_line() { # file pattern -> the number after it
  for _ in $(seq 200); do
    if grep -qo "$2[0-9]*" "$1" 2>/dev/null; then grep -o "$2[0-9]*" "$1" | head -1 | grep -o '[0-9]*$'; return; fi
    sleep 0.05
  done
  echo "server did not start" >&2; exit 1
}

"$bin" constant >"$tmp/constant.out" & pids+=($!)
cport=$(wait_line "$tmp/constant.out" "port ")
mkdir -p "$tmp/home/.ostrane/products/tarnwick" "$tmp/work"
# A provider nobody answers: the status route never calls the model.
echo '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-bench","models":[{"id":"m"}]}}}' \
  >"$tmp/home/.ostrane/products/tarnwick/providers.json"
(cd "$tmp/work" && exec env -u CI HOME="$tmp/home" "$build/tarnwick" server -m fake/m -p 0 >"$tmp/server.out" 2>&1) &
pids+=($!)
sport=$(wait_line "$tmp/server.out" 'Listening on port ')

base=$(LOAD_PATH=/health "$bin" load "$cport" "$conns" "$ms")
task=$(LOAD_PATH=/v1/status "$bin" load "$sport" "$conns" "$ms")
echo "GET /v1/status, $conns keep-alive connections: constant server $base req/s, task server $task req/s," \
  "ratio $(python3 -c "print(f'{$base/$task:.2f}')")x"
