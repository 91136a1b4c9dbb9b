#!/usr/bin/env bash
# tool-exec figure on loopback, side by side: for each build named, COUNT (100) sequential POST
# /v1/code/sessions/s1/tool-exec calls of `shell` with `true`, against the anchor, the same count of
# `sh -lc true` run directly, each followed by a curl of the same daemon's constant health answer (what a call
# costs beyond the process and the HTTP round trip). The builds take turns, ROUNDS (3) times, each with a
# daemon of its own that runs through every round. Per build: the calls' wall time and its ratio to the
# anchor, and the CPU per call over all rounds: the daemon's own (utime + stime of /proc/<pid>/stat, every
# thread's) and the whole call's (with the collected children's, cutime + cstime: a call's supervisor and
# its command, or the command alone without a supervisor). With a build labelled `without`, every other
# build's figures are also given as ratios to it. With EXTRA=<n>, the whole measure is taken again in the
# same run with <n> more idle processes on the machine. (A daemon needs a model key to start; it never
# calls the model here.)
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

# One measure of every build: its rounds, then the figures; $1 says what the machine holds besides.
measure() {
  for i in "${!builds[@]}"; do declare -g "tool_$i=0" "anchor_$i=0" "own_$i=0" "all_$i=0"; done
  for _ in $(seq "$rounds"); do
    for i in "${!builds[@]}"; do
      base="http://127.0.0.1:${ports[$i]}"
      book="$tmp/$i/suite/books/b1"
      body='{"protocol":"scrivel.v1","session_id":"s1","book_root":"'"$book"'","command_id":"c1","tool":"shell","arguments":{"cmd":"true"}}'
      cpu0=$(cpu "${pids[$i]}")
      all0=$(cpu "${pids[$i]}" all)
      start=$(now)
      for _ in $(seq "$count"); do
        curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "$body" \
          "$base/v1/code/sessions/s1/tool-exec"
      done
      tool=$(($(now) - start))
      cpu1=$(cpu "${pids[$i]}")
      all1=$(cpu "${pids[$i]}" all)
      start=$(now)
      for _ in $(seq "$count"); do
        (cd "$book" && sh -lc true)
        curl -s -o /dev/null "$base/v1/health"
      done
      anchor=$(($(now) - start))
      declare -g "tool_$i=$((tool_$i + tool))" "anchor_$i=$((anchor_$i + anchor))"
      declare -g "own_$i=$((own_$i + cpu1 - cpu0))" "all_$i=$((all_$i + all1 - all0))"
    done
  done

  calls=$((count * rounds))
  echo "$rounds rounds of $count sequential calls per build (tool-exec shell true; anchor: sh -lc true + curl health)$1"
  python3 - "$calls" "$tick_ms" "${labels[@]}" -- $(for i in "${!builds[@]}"; do
    echo "$((tool_$i)) $((anchor_$i)) $((own_$i)) $((all_$i))"
  done) <<'EOF'
import sys
calls, tick = int(sys.argv[1]), float(sys.argv[2])
rest = sys.argv[3:]
labels = rest[:rest.index("--")]
nums = [int(x) for x in rest[rest.index("--") + 1:]]
rows = [dict(zip(("tool", "anchor", "own", "all"), nums[4 * i:4 * i + 4])) for i in range(len(labels))]
for r in rows:
    r["tool_ms"] = r["tool"] / 1e6 / calls
    r["ratio"] = r["tool"] / max(r["anchor"], 1)
    r["own_ms"] = r["own"] * tick / calls
    r["all_ms"] = r["all"] * tick / calls
ref = rows[labels.index("without")] if "without" in labels else None
for label, r in zip(labels, rows):
    line = (f"{label:>10}: {r['tool_ms']:.2f} ms a call, {r['ratio']:.2f}x the anchor; CPU a call "
            f"{r['all_ms']:.2f} ms (daemon {r['own_ms']:.2f})")
    if ref is not None and r is not ref:
        line += (f"; against without: wall {r['tool'] / max(ref['tool'], 1):.2f}x, "
                 f"CPU {r['all'] / max(ref['all'], 1):.2f}x (daemon {r['own'] / max(ref['own'], 1):.2f}x)")
    print(line)
EOF
}

measure ""
# shellcheck source=bench/idle_processes.sh
. "$src/bench/idle_processes.sh"
[ -z "${EXTRA:-}" ] || with_idle_processes "$EXTRA" measure " with $EXTRA more idle processes"
