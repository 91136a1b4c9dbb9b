#!/usr/bin/env bash
# tool-exec figure on loopback, side by side: for each build named, COUNT (100) sequential POST
# /v1/code/sessions/s1/tool-exec calls of `shell` with `true`, against the anchor, the same count of
# `sh -lc true` run directly, each followed by a curl of the same daemon's constant health answer (what a call
# costs beyond the process and the HTTP round trip). Each build has a daemon of its own that runs through
# every round; in each of ROUNDS (3) rounds the builds take turns call by call (one call of each, then the
# next), so a change of the machine's load meets them all alike, and then the anchors likewise. Per build:
# the calls' wall time and its ratio to the anchor, and the CPU per call over all rounds: the daemon's own
# (utime + stime of /proc/<pid>/stat, every thread's) and the whole call's (with the collected children's,
# cutime + cstime: a call's supervisor and its command, or the command alone without a supervisor); where
# `perf stat` can count task-clock, also the whole call's by perf (the daemon and every process it started
# during the calls, to the nanosecond rather than the clock tick). With a build labelled `without`, every
# other build's figures are also given as ratios to it. With EXTRA=<n>, the whole measure is taken again in
# the same run with <n> more idle processes on the machine; each measure says how many processes the machine
# holds. (A daemon needs a model key to start; it never calls the model here.)
#
# Usage: bench/tool_exec_bench.sh [label=build-dir ...]            (default: this=build)
#        bench/tool_exec_bench.sh --references <commit> <dir> [label=build-dir ...]
# --references first builds (once; kept in <dir> for the next run) the executable of the tree at <commit>
# (`with`) and of the same tree with die_with_parent forced off (`without`: no supervisor at all), and runs
# them beside the builds named (this=build when none is).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
count=${COUNT:-100}
rounds=${ROUNDS:-3}
builds=()

# Builds the executable of <commit> into <dir>/<name>/build, with `sed` applied to process.cpp when given.
reference() {
  local commit=$1 dir=$2 name=$3 edit=${4:-}
  if [ ! -x "$dir/$name/build/tarnwick" ]; then
    mkdir -p "$dir"
    [ -d "$dir/$name" ] || git -C "$src" worktree add --detach "$dir/$name" "$commit" >/dev/null
    if [ -n "$edit" ]; then
      local file="$dir/$name/src/platform/process/process.cpp"  # src/platform/process.cpp before the move
      [ -f "$file" ] || file="$dir/$name/src/platform/process.cpp"
      sed -i "$edit" "$file"
    fi
    (cd "$dir/$name" && bash scripts/setup >/dev/null && cmake -S . -B build -G Ninja >/dev/null &&
      nice cmake --build build -j "${JOBS:-4}" --target tarnwick >/dev/null)
  fi
  builds+=("$name=$dir/$name/build")
}
if [ "${1:-}" = "--references" ]; then
  reference "$2" "$3" without 's|plan.die_with_parent = options.die_with_parent;|plan.die_with_parent = false;|'
  reference "$2" "$3" with
  shift 3
fi
[ $# -gt 0 ] || set -- "this=$src/build"
builds+=("$@")

tmp=$(mktemp -d)
ports=()
pids=()
cleanup() {
  for p in "${ports[@]}"; do curl -s -X POST "http://127.0.0.1:$p/v1/shutdown" >/dev/null 2>&1 || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
now() { date +%s%N; }
# utime + stime of process $1 (with its collected children's when $2 is "all"), in clock ticks.
cpu() { sed 's/.*) //' "/proc/$1/stat" | awk -v all="${2:-}" '{print $12 + $13 + (all == "all" ? $14 + $15 : 0)}'; }
tick_ms=$(python3 -c "import os; print(1000 / os.sysconf('SC_CLK_TCK'))")

labels=()
for i in "${!builds[@]}"; do
  label=${builds[$i]%%=*}
  dir=${builds[$i]#*=}
  labels+=("$label")
  home="$tmp/$i/home" suite="$tmp/$i/suite"
  mkdir -p "$home" "$suite/books/b1"
  product="$suite/.ostrane/products/tarnwick"
  (cd "$suite" && env -u CI HOME="$home" OPENROUTER_API_KEY=bench-key "$dir/tarnwick" daemon --detach --port 0 \
    --serve "$suite" >/dev/null)
  ports+=("$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['port'])" "$product/daemon.json")")
  pids+=("$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['pid'])" "$product/daemon.json")")
done

# Whether perf can count the task-clock of a process here.
perf_counts() { command -v perf >/dev/null && perf stat -x, -e task-clock -o /dev/null true >/dev/null 2>&1; }
use_perf=0
if perf_counts; then use_perf=1; fi

# One measure of every build: its rounds, then the figures; $1 says what the machine holds besides.
measure() {
  for i in "${!builds[@]}"; do declare -g "tool_$i=0" "anchor_$i=0" "own_$i=0" "all_$i=0" "perf_$i=0"; done
  for round in $(seq "$rounds"); do
    local counters=()
    for i in "${!builds[@]}"; do
      declare -g "cpu0_$i=$(cpu "${pids[$i]}")" "all0_$i=$(cpu "${pids[$i]}" all)"
      if [ "$use_perf" = 1 ]; then
        perf stat -x, -e task-clock -p "${pids[$i]}" -o "$tmp/perf.$i.$round" &
        counters+=($!)
      fi
    done
    [ ${#counters[@]} -eq 0 ] || sleep 0.5  # perf has attached
    for _ in $(seq "$count"); do
      for i in "${!builds[@]}"; do
        body='{"protocol":"scrivel.v1","session_id":"s1","book_root":"'"$tmp/$i/suite/books/b1"'","command_id":"c1","tool":"shell","arguments":{"cmd":"true"}}'
        start=$(now)
        curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "$body" \
          "http://127.0.0.1:${ports[$i]}/v1/code/sessions/s1/tool-exec"
        declare -g "tool_$i=$((tool_$i + $(now) - start))"
      done
    done
    for i in "${!builds[@]}"; do
      declare -g "own_$i=$((own_$i + $(cpu "${pids[$i]}") - cpu0_$i))"
      declare -g "all_$i=$((all_$i + $(cpu "${pids[$i]}" all) - all0_$i))"
    done
    if [ ${#counters[@]} -gt 0 ]; then
      kill -INT "${counters[@]}"
      wait "${counters[@]}" 2>/dev/null || true
      for i in "${!builds[@]}"; do
        ns=$(awk -F, '/task-clock/ {printf "%d", $1 * 1000000}' "$tmp/perf.$i.$round")
        declare -g "perf_$i=$((perf_$i + ${ns:-0}))"
      done
    fi
    for _ in $(seq "$count"); do
      for i in "${!builds[@]}"; do
        start=$(now)
        (cd "$tmp/$i/suite/books/b1" && sh -lc true)
        curl -s -o /dev/null "http://127.0.0.1:${ports[$i]}/v1/health"
        declare -g "anchor_$i=$((anchor_$i + $(now) - start))"
      done
    done
  done

  calls=$((count * rounds))
  echo "$rounds rounds of $count sequential calls per build, the builds in turns call by call (tool-exec" \
    "shell true; anchor: sh -lc true + curl health)$1; $(ps -e --no-headers | wc -l) processes on the machine"
  python3 - "$calls" "$tick_ms" "$use_perf" "${labels[@]}" -- $(for i in "${!builds[@]}"; do
    echo "$((tool_$i)) $((anchor_$i)) $((own_$i)) $((all_$i)) $((perf_$i))"
  done) <<'EOF'
import sys
calls, tick, use_perf = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3] == "1"
rest = sys.argv[4:]
labels = rest[:rest.index("--")]
nums = [int(x) for x in rest[rest.index("--") + 1:]]
rows = [dict(zip(("tool", "anchor", "own", "all", "perf"), nums[5 * i:5 * i + 5])) for i in range(len(labels))]
for r in rows:
    r["tool_ms"] = r["tool"] / 1e6 / calls
    r["ratio"] = r["tool"] / max(r["anchor"], 1)
    r["own_ms"] = r["own"] * tick / calls
    r["all_ms"] = r["all"] * tick / calls
    r["perf_ms"] = r["perf"] / 1e6 / calls
ref = rows[labels.index("without")] if "without" in labels else None
for label, r in zip(labels, rows):
    line = (f"{label:>10}: {r['tool_ms']:.2f} ms a call, {r['ratio']:.2f}x the anchor; CPU a call "
            f"{r['all_ms']:.2f} ms (daemon {r['own_ms']:.2f})")
    if use_perf:
        line += f", by perf {r['perf_ms']:.3f} ms"
    if ref is not None and r is not ref:
        line += (f"; against without: wall {r['tool'] / max(ref['tool'], 1):.2f}x, "
                 f"CPU {r['all'] / max(ref['all'], 1):.2f}x (daemon {r['own'] / max(ref['own'], 1):.2f}x)")
        if use_perf:
            line += f", CPU by perf {r['perf'] / max(ref['perf'], 1):.3f}x"
    print(line)
EOF
}

measure ""
# shellcheck source=bench/idle_processes.sh
. "$src/bench/idle_processes.sh"
[ -z "${EXTRA:-}" ] || with_idle_processes "$EXTRA" measure " with $EXTRA more idle processes"
