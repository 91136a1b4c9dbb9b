# Shared by the shell benchmarks that drive the daemon on loopback (sourced): a temporary folder with a HOME
# and a suite holding the book b1, removed on exit after the running daemon is shut down; start_daemon,
# stop_daemon and now. The caller sets `build` (the build folder with the tarnwick binary).

tmp=$(mktemp -d)
port=""
cleanup() {
  [ -n "$port" ] && curl -s -X POST "http://127.0.0.1:$port/v1/shutdown" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
suite="$tmp/suite"
book="$suite/books/b1"
product="$suite/.ostrane/products/tarnwick"
mkdir -p "$tmp/home" "$book"

# start_daemon [NAME=value...]: a detached daemon serving the suite, with the temporary HOME, CI unset and
# the given variables; sets `port` and `pid` from the daemon.json it writes.
start_daemon() {
  rm -f "$product/daemon.json"
  (cd "$suite" && env -u CI HOME="$tmp/home" "$@" "$build/tarnwick" daemon --detach --port 0 --serve "$suite" >/dev/null)
  port=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['port'])" "$product/daemon.json")
  pid=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['pid'])" "$product/daemon.json")
}

# Shuts the daemon down and waits (up to 5 s) for its process to end.
stop_daemon() {
  curl -s -X POST "http://127.0.0.1:$port/v1/shutdown" >/dev/null 2>&1 || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  port=""
}

now() { date +%s%N; }
