#!/usr/bin/env bash
# GET /health with the token, side by side in one run: the load tool's constant-body server, the gateway as
# built and (with BEFORE=<an older tarnwick>) an older gateway, over 100 keep-alive connections. Each round
# loads each server in turn for DURATION_MS and prints the server's CPU per request and its ratio to the
# constant server's; the end gives each gateway's median ratio over the rounds.
#
# Each server runs on a core of its own and the load tool on others (CORES, the first three for the servers),
# so a saturated server's CPU per request is its own work, not its share of a busy core. On a shared machine a
# single round swings by a third either way: read the median of many rounds (ROUNDS, 16 by default).
# Usage: [BEFORE=/path/to/old/tarnwick] bench/gateway_health_side_by_side.sh [build-dir]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
conns=${CONNECTIONS:-100}
ms=${DURATION_MS:-3000}
rounds=${ROUNDS:-16}
read -r -a cores <<<"${CORES:-8 9 10 11-14}"

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
bench_build bench_gateway_bench tarnwick
bin=$build/bench_gateway_bench
taskset -c "${cores[0]}" "$bin" constant >"$tmp/constant.out" &
pids+=($!)
cpid=$!
cport=$(wait_line "$tmp/constant.out" "port ")

names=(new)
binaries=("$build/tarnwick")
if [ -n "${BEFORE:-}" ]; then
  names+=(before)
  binaries+=("$BEFORE")
fi
declare -A port pid token
for i in "${!names[@]}"; do
  n=${names[$i]}
  mkdir -p "$tmp/$n"
  taskset -c "${cores[$((i + 1))]}" env -u CI HOME="$tmp/$n" "${binaries[$i]}" gateway start --port 0 \
    --home "$tmp/$n" --cwd "$tmp/$n" >"$tmp/$n.out" 2>&1 &
  pids+=($!)
  pid[$n]=$!
  port[$n]=$(wait_line "$tmp/$n.out" 'Gateway started on port ')
  token[$n]=$(cat "$tmp/$n/.ostrane/products/tarnwick/gateway/token")
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
per_request_us() { # pid port [token] -> the server's CPU microseconds per request over one load
  local p=$1 at=$2 c0 c1 rate
  shift 2
  c0=$(cpu_ticks "$p")
  rate=$(taskset -c "${cores[3]}" "$bin" load "$at" "$conns" "$ms" "$@")
  c1=$(cpu_ticks "$p")
  python3 -c "print(($c1 - $c0) * 1e6 / $(getconf CLK_TCK) / ($rate * $ms / 1000))"
}

for n in "${names[@]}"; do : >"$tmp/$n.ratios"; done
for r in $(seq "$rounds"); do
  base=$(per_request_us "$cpid" "$cport")
  line="round $r: constant $(printf '%.1f' "$base") us"
  for n in "${names[@]}"; do
    us=$(per_request_us "${pid[$n]}" "${port[$n]}" "${token[$n]}")
    ratio=$(python3 -c "print(f'{$us / $base:.2f}')")
    echo "$ratio" >>"$tmp/$n.ratios"
    line+=", $n $(printf '%.1f' "$us") us (${ratio}x)"
  done
  echo "$line"
done
for n in "${names[@]}"; do
  python3 - "$n" "$tmp/$n.ratios" <<'PY'
import statistics, sys
r = sorted(float(x) for x in open(sys.argv[2]))
print(f"{sys.argv[1]}: median {statistics.median(r):.2f}x the constant server's CPU per request "
      f"over {len(r)} rounds (from {r[0]:.2f}x to {r[-1]:.2f}x)")
PY
done
