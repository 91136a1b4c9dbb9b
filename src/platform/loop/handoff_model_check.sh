#!/usr/bin/env bash
# Checks the worker pool's hand-off model (handoff.pml beside this script) with the spin model checker: an
# exhaustive search of every order of the loop's posts, the workers' takes, watches, sleeps, wakes and
# spurious wakes. Usage: handoff_model_check.sh <C compiler> holds|fails [spin -D options]
#   holds: the model must show no error (no job left queued, no process blocked but asleep);
#   fails: the model, with the options given (a fault put back), must show the job left queued.
set -euo pipefail
model="$(cd "$(dirname "$0")" && pwd)/handoff.pml"
cc=$1 expect=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
spin "$@" -a "$model" >spin.out || { cat spin.out; exit 1; }
"$cc" -O2 -w -DCOLLAPSE -o pan pan.c
# -m: the deepest a search goes (the model's runs are a few hundred steps); -w22: a hash table of 4M slots.
./pan -m20000 -w22 >pan.out 2>&1 || true
cat pan.out
grep -q "max search depth too small" pan.out && { echo "the search was cut short"; exit 1; }
errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' pan.out)
case $expect in
  holds) [ "$errors" = 0 ] ;;
  fails) [ "${errors:-0}" -gt 0 ] && grep -q "assertion violated (jobs==0)" pan.out ;;
  *) echo "holds or fails, not $expect"; exit 2 ;;
esac
