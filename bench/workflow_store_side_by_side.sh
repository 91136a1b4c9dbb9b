#!/usr/bin/env bash
# Side by side in one run: workflow_engine_bench (1,000 and 10,000 three-step workflow runs, tmpfs and disk)
# and SQLite in WAL mode with synchronous=NORMAL storing the same records (bench/workflow_sqlite.py).
#
#   bash bench/workflow_store_side_by_side.sh [BUILD_DIR] [RUNS...]
#
# With BEFORE set to another build directory (an earlier commit's), its benchmark runs first in the same
# run, for before/after figures.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
disk="${TMPDIR:-/tmp}"
filter="$(printf '/%s/|' "${sizes[@]}")"
if [ -n "${BEFORE:-}" ]; then
  echo "before ($BEFORE):"
  "$BEFORE/bench_workflow_engine_bench" --benchmark_filter="${filter%|}"
  echo "after ($build):"
fi
"$build/bench_workflow_engine_bench" --benchmark_filter="${filter%|}"
python3 "$here/workflow_sqlite.py" /dev/shm tmpfs "${sizes[@]}"
python3 "$here/workflow_sqlite.py" "$disk" disk "${sizes[@]}"
