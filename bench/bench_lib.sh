# Shared by the shell benchmarks (sourced): the build with the benchmarks, a temporary folder removed on exit
# together with every process started into `pids`, and wait_line.
# The caller sets `src` (the source tree) and `build` (the build folder), then calls bench_build <targets>.

bench_build() {
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
  else
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j4 --target "$@" >/dev/null
}

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 8192

wait_line() { # file pattern -> the number after it
  for _ in $(seq 200); do
    if grep -qo "$2[0-9]*" "$1" 2>/dev/null; then grep -o "$2[0-9]*" "$1" | head -1 | grep -o '[0-9]*$'; return; fi
    sleep 0.05
  done
  echo "server did not start" >&2; exit 1
}
