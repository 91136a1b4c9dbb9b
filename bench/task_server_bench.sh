#!/usr/bin/env bash
# Task server figure on loopback: GET /v1/status over 100 keep-alive connections against `tarnwick server`
# and against the HTTP toolkit's server answering a constant body (the load tool of gateway_bench).
# Usage: bench/task_server_bench.sh [build-dir]   (configures the build with -DTARNWICK_BENCH=ON when needed)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
conns=${CONNECTIONS:-100}
ms=${DURATION_MS:-5000}

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
start_constant_server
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
