#!/usr/bin/env bash
# `tarnwick proposal status <run> --json` on a job store of 10,000 runs (each with one step record), beside
# `jq` selecting the same run from the store's runs index (goal: within 2x of jq's wall time). Prints the
# best wall time of RUNS runs of each and the peak resident set size of one status run.
# Usage: bench/proposal_status_bench.sh [build-dir]   (the build's tarnwick)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
runs=${RUNS:-5}
bin=$build/tarnwick
[ -x "$bin" ] || { echo "no $bin: build the tarnwick target first" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is required" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/work"
jobs=$tmp/home/.ostrane/products/tarnwick/jobs

python3 - "$jobs" <<'PY'
import json, os, sys
jobs = sys.argv[1]
runs, steps = [], []
for i in range(10000):
    rid = f"run-20260101-000000-r{i:05d}"
    run = {"id": rid, "job_id": f"job.proposal.p{i}", "trigger": "Manual", "depth": 0, "status": "Succeeded",
           "attempt": 1, "started_at": 1000 + i, "finished_at": 2000 + i, "summary": f"Run {i} finished"}
    step = {"id": rid + ":execute", "run_id": rid, "step_id": "execute", "status": "Succeeded",
            "started_at": 1000 + i, "finished_at": 2000 + i, "metrics": {}, "logs": ["attempt 1 started"],
            "retry_count": 0, "summary": "done", "output": {"status": "completed"}}
    os.makedirs(f"{jobs}/runs/{rid}/steps")
    json.dump(run, open(f"{jobs}/runs/{rid}/meta.json", "w"), separators=(",", ":"))
    json.dump(step, open(f"{jobs}/runs/{rid}/steps/execute-1.json", "w"), separators=(",", ":"))
    runs.append(run)
    steps.append(step)
os.makedirs(f"{jobs}/index")
json.dump({"runs": runs, "steps": steps}, open(f"{jobs}/index/runs.json", "w"), separators=(",", ":"))
PY

id=run-20260101-000000-r05000
best() { # command... -> the best wall time of $runs runs, in milliseconds
  local best=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
status() { (cd "$tmp/work" && env -u CI HOME="$tmp/home" "$bin" proposal status "$id" --json); }
select_run() { jq --arg id "$id" '.runs[] | select(.id == $id)' "$jobs/index/runs.json"; }
status | grep -q '"Succeeded"'
t_tw=$(best status)
t_jq=$(best select_run)
rss=$( { /usr/bin/time -f %M bash -c "cd '$tmp/work' && env -u CI HOME='$tmp/home' '$bin' proposal status $id --json >/dev/null"; } 2>&1 | tail -1)
echo "proposal status --json, 10000 runs: tarnwick ${t_tw} ms (peak RSS ${rss} KiB), jq over index/runs.json ${t_jq} ms"
