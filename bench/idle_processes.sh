# Shared by the benchmarks that measure a figure again with a crowded machine (sourced).

# with_idle_processes <n> <command...>: runs the command while <n> more idle processes run on the machine.
with_idle_processes() {
  local n=$1 idle=()
  shift
  for _ in $(seq "$n"); do
    sleep 3600 &
    idle+=($!)
  done
  "$@"
  kill "${idle[@]}"
}
