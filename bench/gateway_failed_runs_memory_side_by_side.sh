#!/usr/bin/env bash
# What a gateway keeps after failed runs of 5 MiB messages, side by side with an older gateway: for 40 and 80
# runs (RUNS), bench_agent_run_memory_bench's failing case against the built `tarnwick` and (with
# BEFORE=<an older tarnwick>) the older one, one after the other. Each line gives the resident growth once
# every run has failed (VmRSS after less VmRSS before the first post); the last line the ratio of the
# growths, new over before, for each run count.
# Usage: [BEFORE=/path/to/old/tarnwick] bench/gateway_failed_runs_memory_side_by_side.sh [build-dir]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build-bench}" 2>/dev/null && pwd || echo "${1:-$src/build-bench}")
read -r -a counts <<<"${RUNS:-40 80}"

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
bench_build bench_agent_run_memory_bench tarnwick
names=(new)
binaries=("$build/tarnwick")
if [ -n "${BEFORE:-}" ]; then
  names+=(before)
  binaries+=("$BEFORE")
fi
declare -A growth
for n in "${counts[@]}"; do
  for i in "${!names[@]}"; do
    line=$(TARNWICK_BIN=${binaries[$i]} "$build/bench_agent_run_memory_bench" "$n" failing | grep 'once every run failed')
    growth[${names[$i]}-$n]=$(sed -n 's/.*growth \([0-9.]*\) MiB (.*/\1/p' <<<"$line")
    echo "${names[$i]}, $n failed runs: $line"
  done
done
if [ -n "${BEFORE:-}" ]; then
  for n in "${counts[@]}"; do
    echo "$n runs: growth new ${growth[new-$n]} MiB, before ${growth[before-$n]} MiB, ratio" \
      "$(python3 -c "print(f'{${growth[new-$n]}/${growth[before-$n]}:.2f}')")"
  done
fi
