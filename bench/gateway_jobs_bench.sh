#!/usr/bin/env bash
# Gateway job figures: GET /v1/jobs/runs/<id>/ui of a finished run with 5,000 step events against the
# shipped `tarnwick gateway start`, next to `jq -c .` reading and re-writing the same events.jsonl (goal:
# within 2x of jq's wall time); then one tick's work with 1,000 interval definitions due (goal: under 1 s).
# Usage: bench/gateway_jobs_bench.sh [build-dir]   (configures the build with -DTARNWICK_BENCH=ON when needed)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
events=${EVENTS:-5000}
definitions=${DEFINITIONS:-1000}
rounds=${ROUNDS:-20}

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
bench_build bench_gateway_jobs_bench tarnwick
bin=$build/bench_gateway_jobs_bench

mkdir -p "$tmp/ui" "$tmp/tick"
events_file=$("$bin" seed-ui "$tmp/ui" "$events")
env -u CI HOME="$tmp/ui" "$build/tarnwick" gateway start --port 0 --home "$tmp/ui" --cwd "$tmp/ui" \
  >"$tmp/gateway.out" 2>&1 & pids+=($!)
port=$(wait_line "$tmp/gateway.out" 'Gateway started on port ')
token=$(cat "$tmp/ui/.ostrane/products/tarnwick/gateway/token")

now_ms() { python3 -c 'import time; print(int(time.monotonic()*1000))'; }
curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/jobs/runs/r1/ui" -o "$tmp/ui.json"
entries=$(jq '.snapshot.timeline | length' "$tmp/ui.json")
start=$(now_ms)
for _ in $(seq "$rounds"); do
  curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/jobs/runs/r1/ui" -o "$tmp/ui.json"
done
ui=$(( ($(now_ms) - start) ))
start=$(now_ms)
for _ in $(seq "$rounds"); do jq -c . "$events_file" >"$tmp/jq.out"; done
jq_ms=$(( ($(now_ms) - start) ))
echo "GET /ui with $events events ($entries timeline entries), $rounds rounds: gateway $ui ms, jq $jq_ms ms," \
  "ratio $(python3 -c "print(f'{$ui/max($jq_ms,1):.2f}')")x"

"$bin" seed-due "$tmp/tick" "$definitions"
sync
echo "one tick with $definitions due interval definitions: $("$bin" tick "$tmp/tick" 0 | tail -1)"
