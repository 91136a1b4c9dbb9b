#!/usr/bin/env bash
# The bounded reads side by side in one run: builds given as NAME=BUILD_DIR pairs (the first is the anchor
# the others are compared with), taken in turn for PAIRS rounds so that the machine's load falls on all of
# them alike.
#   - the job store's load (bench_job_store_bench BM_LoadStore 10,000 jobs / 100,000 runs, on tmpfs when
#     there is one): its wall time and the CPU time of its threads;
#   - a long chat's late turns (bench_channel_chat_bench BM_OneLongChatThroughTheGateway, turns 1,501 to
#     2,000): wall and CPU per turn;
#   - with strace installed, the system calls of one late turn of that chat (the calls between two saves of
#     the sessions file, at seven eighths of the chat), once per build.
# Prints one table: build | wall | CPU | ratio to the anchor (medians over the rounds).
# Usage: bench/bounded_read_side_by_side.sh anchor=/work/wt/anchor/build new=build [before=/tmp/before]
#   PAIRS=4 (rounds), SKIP_STORE=1, SKIP_CHAT=1, SKIP_CALLS=1 leave a part out.
set -euo pipefail
pairs=${PAIRS:-4}
names=()
declare -A dir
for arg in "$@"; do
  names+=("${arg%%=*}")
  dir[${arg%%=*}]=$(cd "${arg#*=}" && pwd)
done
[ ${#names[@]} -ge 2 ] || {
  echo "usage: $0 anchor=BUILD new=BUILD [more=BUILD...]" >&2
  exit 2
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
# A home of its own for every benchmark (they make their fixtures in temporary folders), CI cleared.
run_bench() { (cd "$tmp" && env -u CI HOME="$tmp/home" "$@"); }

counter() { # line name -> the counter's value (k and M suffixes expanded)
  python3 - "$1" "$2" <<'EOF'
import re, sys
m = re.search(r"\b" + re.escape(sys.argv[2]) + r"=([0-9.]+)([kM]?)", sys.argv[1])
print(float(m.group(1)) * {"": 1, "k": 1e3, "M": 1e6}[m.group(2)] if m else "nan")
EOF
}

store_round() { # name -> "wall_ms cpu_ms"
  local line
  line=$(run_bench "${dir[$1]}/bench_job_store_bench" --benchmark_filter='BM_LoadStore/10000/100000' 2>&1 |
    grep '^BM_LoadStore/10000/100000')
  echo "$(awk '{print $2}' <<<"$line") $(counter "$line" cpu_ms)"
}

chat_round() { # name -> "wall_ms cpu_ms" per late turn
  local line
  line=$(run_bench "${dir[$1]}/bench_channel_chat_bench" --benchmark_filter='BM_OneLongChatThroughTheGateway' \
    2>&1 | grep '^BM_OneLongChatThroughTheGateway')
  echo "$(counter "$line" wall_ms_per_turn_1501_2000) $(counter "$line" cpu_ms_per_turn_1501_2000)"
}

late_turn_calls() { # name -> the system calls of one late turn, by kind
  run_bench strace -f -qq -o "$tmp/trace" "${dir[$1]}/bench_channel_chat_bench" \
    --benchmark_filter='BM_OneLongChatThroughTheGateway' >/dev/null 2>&1
  python3 - "$tmp/trace" <<'EOF'
import collections, re, sys
lines = open(sys.argv[1], errors="replace").read().split("\n")
saves = [i for i, l in enumerate(lines) if "sessions.json" in l and "O_CREAT" in l]
at = len(saves) * 7 // 8
calls = collections.Counter()
for l in lines[saves[at]:saves[at + 1]]:
    l = re.sub(r"^\d+ +", "", l)
    m = re.match(r"(\w+)\(", l)
    if m and not l.startswith("<..."):
        calls[m.group(1)] += 1
files = sum(v for k, v in calls.items() if k not in ("futex", "epoll_wait", "epoll_ctl", "timerfd_settime"))
print(sum(calls.values()), files, " ".join(f"{k}={v}" for k, v in calls.most_common(12)))
EOF
}

table() { # file title -> median wall, median CPU and their ratios to the anchor, per build
  python3 - "$1" "$2" "${names[@]}" <<'EOF'
import statistics, sys
path, title, names = sys.argv[1], sys.argv[2], sys.argv[3:]
rows = {}
for line in open(path):
    name, wall, cpu = line.split()
    rows.setdefault(name, []).append((float(wall), float(cpu)))
med = {n: (statistics.median(w for w, _ in r), statistics.median(c for _, c in r)) for n, r in rows.items()}
a = med[names[0]]
print(f"{title}\n  build | wall ms | CPU ms | ratio to {names[0]} (wall, CPU) | rounds")
for n in names:
    w, c = med[n]
    ws = " ".join(f"{x:.4g}" for x, _ in rows[n])
    print(f"  {n} | {w:.4g} | {c:.4g} | {w / a[0]:.3f}, {c / a[1]:.3f} | walls {ws}")
EOF
}

: >"$tmp/store" && : >"$tmp/chat"
for round in $(seq "$pairs"); do
  # Every other round takes the builds in the reverse order, so none always runs right after another.
  order=("${names[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#names[@]} - 1; i >= 0; i--)); do order+=("${names[$i]}"); done
  fi
  for n in "${order[@]}"; do
    [ -n "${SKIP_STORE:-}" ] || echo "$n $(store_round "$n")" >>"$tmp/store"
    [ -n "${SKIP_CHAT:-}" ] || echo "$n $(chat_round "$n")" >>"$tmp/chat"
  done
  echo "round $round of $pairs done" >&2
done
[ -n "${SKIP_STORE:-}" ] || table "$tmp/store" "Job store load, 10,000 jobs and 100,000 runs"
[ -n "${SKIP_CHAT:-}" ] || table "$tmp/chat" "Long chat, per turn over turns 1,501-2,000"
if [ -z "${SKIP_CALLS:-}" ] && command -v strace >/dev/null; then
  echo "System calls of one late turn (all | without futex/epoll/timer | by kind)"
  for n in "${names[@]}"; do echo "  $n | $(late_turn_calls "$n")"; done
fi
