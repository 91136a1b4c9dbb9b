#!/usr/bin/env bash
# What a supervisor costs while it stays for what a command left running: for each build named, a daemon on
# loopback runs one tool-exec call of `shell` that leaves `sleep 600` in the background and returns; the
# call's supervisor stays for it. Over SECONDS (10) the supervisor's wakeups (voluntary and involuntary
# context switches of /proc/<pid>/status) and its CPU (utime + stime of /proc/<pid>/stat) are counted, and
# given as wakeups a second and CPU milliseconds a minute; with EXTRA=<n>, a second time in the same run
# with <n> more idle processes on the machine. (A daemon needs a model key to start; it never calls the
# model here.)
#
# Usage: bench/staying_supervisor_bench.sh [label=build-dir ...]            (default: this=build)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SECONDS_MEASURED:-10}
[ $# -gt 0 ] || set -- "this=$src/build"
build=""
source "$src/bench/daemon_lib.sh"
tick_ms=$(python3 -c "import os; print(1000 / os.sysconf('SC_CLK_TCK'))")

# The child of process $1 named tw-supervisor (the first one).
supervisor_of() {
  for f in /proc/"$1"/task/*/children; do
    for c in $(cat "$f"); do
      [ "$(cat "/proc/$c/comm" 2>/dev/null)" = tw-supervisor ] && { echo "$c"; return; }
    done
  done
}
switches() { awk '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print n}' "/proc/$1/status"; }
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

measure() {
  local what=$1
  shift
  for named in "$@"; do
    local label=${named%%=*}
    build=$(cd "${named#*=}" && pwd)
    start_daemon OPENROUTER_API_KEY=bench-key
    body='{"protocol":"scrivel.v1","session_id":"s1","book_root":"'"$book"'","command_id":"c1","tool":"shell","arguments":{"cmd":"sleep 600 > /dev/null 2>&1 &"}}'
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "$body" \
      "http://127.0.0.1:$port/v1/code/sessions/s1/tool-exec"
    sleep 0.5
    local sup
    sup=$(supervisor_of "$pid")
    if [ -z "$sup" ]; then
      echo "$label: no staying supervisor under the daemon $pid"
    else
      local w0 c0 w1 c1
      w0=$(switches "$sup") c0=$(cpu "$sup")
      sleep "$seconds"
      w1=$(switches "$sup") c1=$(cpu "$sup")
      python3 -c "import sys; w, c, s, t = map(float, sys.argv[1:5]); print(f'{sys.argv[5]:>10}: {w / s:.2f} wakeups a second, {c * t * 60 / s:.1f} ms CPU a minute$what')" \
        "$((w1 - w0))" "$((c1 - c0))" "$seconds" "$tick_ms" "$label"
    fi
    stop_daemon
  done
}

echo "A staying supervisor over $seconds s (the left-over: sleep 600)"
measure "" "$@"
# shellcheck source=bench/idle_processes.sh
. "$src/bench/idle_processes.sh"
[ -z "${EXTRA:-}" ] || with_idle_processes "$EXTRA" measure " with $EXTRA more idle processes" "$@"
