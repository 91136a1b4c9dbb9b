#!/usr/bin/env bash
# `tarnwick proposal status <run> --json` on a job store of 10,000 runs (each with one step record), beside
# `jq` selecting the same run from the store's runs index (goal: within 2x of jq's wall time). Prints the
# best wall time of RUNS runs of each and the peak resident set size of one status run.
# Usage: bench/proposal_status_bench.sh [build-dir]   (the build's tarnwick)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
runs=${RUNS:-5}

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
need_tarnwick_and_jq
mkdir -p "$tmp/home" "$tmp/work"
jobs=$tmp/home/.ostrane/products/tarnwick/jobs

python3 "$src/bench/job_store_runs.py" "$jobs" 10000

id=run-20260101-000000-r05000
status() { (cd "$tmp/work" && env -u CI HOME="$tmp/home" "$bin" proposal status "$id" --json); }
select_run() { jq --arg id "$id" '.runs[] | select(.id == $id)' "$jobs/index/runs.json"; }
status | grep -q '"Succeeded"'
t_tw=$(best_ms status)
t_jq=$(best_ms select_run)
rss=$( { /usr/bin/time -f %M bash -c "cd '$tmp/work' && env -u CI HOME='$tmp/home' '$bin' proposal status $id --json >/dev/null"; } 2>&1 | tail -1)
echo "proposal status --json, 10000 runs: tarnwick ${t_tw} ms (peak RSS ${rss} KiB), jq over index/runs.json ${t_jq} ms"
