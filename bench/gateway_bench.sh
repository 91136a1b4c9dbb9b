#!/usr/bin/env bash
# Gateway figures on loopback: GET /health with the token over 100 keep-alive connections against the
# shipped `tarnwick gateway start` and against the HTTP toolkit's server answering a constant body; then one
# and fifty event-stream readers each receiving 10,000 agent events.
# Usage: bench/gateway_bench.sh [build-dir]   (configures the build with -DTARNWICK_BENCH=ON when needed)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
conns=${CONNECTIONS:-100}
ms=${DURATION_MS:-5000}
events=${EVENTS:-10000}

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
start_constant_server
mkdir -p "$tmp/home"
env -u CI HOME="$tmp/home" "$build/tarnwick" gateway start --port 0 --home "$tmp/home" --cwd "$tmp/home" \
  >"$tmp/gateway.out" 2>&1 & pids+=($!)
gport=$(wait_line "$tmp/gateway.out" 'Gateway started on port ')
token=$(cat "$tmp/home/.ostrane/products/tarnwick/gateway/token")

base=$("$bin" load "$cport" "$conns" "$ms")
gw=$("$bin" load "$gport" "$conns" "$ms" "$token")
echo "GET /health, $conns keep-alive connections: constant server $base req/s, gateway $gw req/s," \
  "ratio $(python3 -c "print(f'{$base/$gw:.2f}')")x"

one=$("$bin" sse 1 "$events" | tail -1)
fifty=$("$bin" sse 50 "$events" | tail -1)
echo "agent events ($events): 1 reader ${one} ms, 50 readers ${fifty} ms," \
  "50 readers / (50 x 1 reader) = $(python3 -c "print(f'{$fifty/(50*$one):.2f}')")"
