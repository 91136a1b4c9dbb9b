# Writes a job store of N ended runs, each with one step record, and its runs index, for the proposal benchmarks.
# Usage: python3 bench/job_store_runs.py <jobs-dir> <N>
import json
import os
import sys

jobs, n = sys.argv[1], int(sys.argv[2])
runs, steps = [], []
os.makedirs(f"{jobs}/runs", exist_ok=True)
for i in range(n):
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
os.makedirs(f"{jobs}/index", exist_ok=True)
json.dump({"runs": runs, "steps": steps}, open(f"{jobs}/index/runs.json", "w"), separators=(",", ":"))
