#!/usr/bin/env bash
# tool-exec figure on loopback: 20 sequential POST /v1/code/sessions/s1/tool-exec calls of `shell` with
# `true`, against the same count of `sh -lc true` run directly, each followed by a curl of the same daemon's
# constant health answer (what a call costs beyond the process and the HTTP round trip).
# (The daemon needs a model key to start; it never calls the model here.)
# Usage: bench/tool_exec_bench.sh [build-dir]   (default: build; the tarnwick binary must be built)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
count=${COUNT:-20}
# shellcheck source=bench/daemon_lib.sh
. "$src/bench/daemon_lib.sh"
start_daemon OPENROUTER_API_KEY=bench-key
base="http://127.0.0.1:$port"
body='{"protocol":"scrivel.v1","session_id":"s1","book_root":"'"$book"'","command_id":"c1","tool":"shell","arguments":{"cmd":"true"}}'
start=$(now)
for _ in $(seq "$count"); do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "$body" "$base/v1/code/sessions/s1/tool-exec"
done
tool=$(( ($(now) - start) / 1000000 ))
start=$(now)
for _ in $(seq "$count"); do
  (cd "$book" && sh -lc true)
  curl -s -o /dev/null "$base/v1/health"
done
direct=$(( ($(now) - start) / 1000000 ))
echo "$count sequential calls: tool-exec shell true ${tool} ms, sh -lc true + curl health ${direct} ms," \
  "ratio $(python3 -c "print(f'{$tool/max($direct,1):.2f}')")x"
