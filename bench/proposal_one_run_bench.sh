#!/usr/bin/env bash
# The commands about one run (`proposal cancel` of a Pending run, `proposal run` of an ended one, which
# loads and stops before any step: the start-up cost every detached run's process pays, and `proposal
# import` of a draft) on a job store of 10,000 other runs (each with one step record) and on an empty one,
# for each given tarnwick side by side in one run. Prints the best wall time of RUNS runs of each and the
# peak resident set size of one. The goal: the same cost at 10,000 other runs as at none.
# Usage: bench/proposal_one_run_bench.sh <tarnwick> [<tarnwick>...]   (e.g. a build of main, then this one)
set -euo pipefail
runs=${RUNS:-5}
[ $# -ge 1 ] || { echo "usage: $0 <tarnwick> [<tarnwick>...]" >&2; exit 1; }
for bin in "$@"; do [ -x "$bin" ] || { echo "no $bin" >&2; exit 1; }; done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_home() { # dir others
  local home=$1/home work=$1/work
  mkdir -p "$home" "$work"
  printf '[user]\n\tname = Bench\n\temail = bench@example.invalid\n' >"$home/.gitconfig"
  printf '%s' '{"jobs":{"profiles":{"deck":{"family":"deck","steps":[{"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"}]}}}}' >"$work/tarnwick.jobs.json"
  printf '%s' '{"title":"Deck","request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf","context_pages":["wiki/a.md"],"skill_paths":["skills/deck/SKILL.md"],"metadata":{"step_metadata":{"model":"fake/m"}}}' >"$work/p.json"
  python3 "$(dirname "$0")/job_store_runs.py" "$home/.ostrane/products/tarnwick/jobs" "$2"
}

tw() { # dir bin args... (the launch of a detached run does nothing, so a confirmed run stays Pending)
  local dir=$1 bin=$2
  shift 2
  (cd "$dir/work" && env -u CI GIT_CONFIG_NOSYSTEM=1 HOME="$dir/home" TARNWICK_EXECUTABLE=/bin/true "$bin" "$@")
}
pending_run() { # dir bin -> the id of a new Pending run
  tw "$1" "$2" proposal import p.json --confirm --json | python3 -c 'import json,sys; t=sys.stdin.read(); print(json.loads(t[t.rfind("\n{\n")+1:] if "\n{\n" in t else t)["run_id"])'
}
now_ns() { date +%s%N; }
# One measured command: "<ms> <peak KiB>".
measure() {
  local t0 t1
  t0=$(now_ns)
  /usr/bin/time -o "$tmp/rss" -f %M "$@" >/dev/null 2>&1 || true
  t1=$(now_ns)
  echo "$(((t1 - t0) / 1000000)) $(tail -1 "$tmp/rss")"
}
# The best time and the largest peak of $runs measurements: "<ms> <KiB>".
best_of() { sort -n | awk 'NR==1{t=$1} {if ($2>m) m=$2} END{print t, m}'; }

for others in 0 10000; do
  for bin in "$@"; do
    dir=$tmp/h-$others-$(echo "$bin" | md5sum | cut -c1-8)
    make_home "$dir" "$others"
    ended=$(pending_run "$dir" "$bin")
    tw "$dir" "$bin" proposal cancel "$ended" >/dev/null
    cancel=$(for _ in $(seq "$runs"); do
      id=$(pending_run "$dir" "$bin")
      measure bash -c "cd '$dir/work' && env -u CI GIT_CONFIG_NOSYSTEM=1 HOME='$dir/home' '$bin' proposal cancel $id"
    done | best_of)
    run=$(for _ in $(seq "$runs"); do
      measure bash -c "cd '$dir/work' && env -u CI GIT_CONFIG_NOSYSTEM=1 HOME='$dir/home' '$bin' proposal run $ended"
    done | best_of)
    import=$(for _ in $(seq "$runs"); do
      measure bash -c "cd '$dir/work' && env -u CI GIT_CONFIG_NOSYSTEM=1 HOME='$dir/home' '$bin' proposal import p.json"
    done | best_of)
    printf '%6s other runs  %-50s cancel %5s ms %7s KiB | run %5s ms %7s KiB | import %5s ms %7s KiB\n' \
      "$others" "$bin" $cancel $run $import
  done
done
