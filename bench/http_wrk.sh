#!/usr/bin/env bash
# HTTP server figures on loopback: a trivial GET handler on one event-loop thread against nginx (one worker)
# serving a small static file, both under wrk with keep-alive; then 1,000 idle event-stream clients and the
# server's extra resident memory.
# Usage: bench/http_wrk.sh [build-dir]   (configures the build with -DTARNWICK_BENCH=ON when needed)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
duration=${DURATION:-10s}
conns=${CONNECTIONS:-64}
streams=${STREAMS:-1000}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$build" --target bench_http_bench >/dev/null
bin=$build/bench_http_bench

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"

wait_port() { # file -> port printed by the bench server
  for _ in $(seq 100); do
    if grep -q '^port ' "$1" 2>/dev/null; then awk '/^port /{print $2; exit}' "$1"; return; fi
    sleep 0.05
  done
  echo "server did not start" >&2; exit 1
}
rps() { awk '/Requests\/sec/{print $2}'; }

mimalloc=$(ls /usr/lib/x86_64-linux-gnu/libmimalloc.so.2 2>/dev/null || true)
rounds=${ROUNDS:-3}

# --- our server (the shipped executable links mimalloc; the bench binary gets it preloaded as well) ---
"$bin" hello 0 >"$tmp/hello.out" &
pids+=($!)
port=$(wait_port "$tmp/hello.out")
if [ -n "$mimalloc" ]; then
  LD_PRELOAD=$mimalloc "$bin" hello 0 >"$tmp/hello-mi.out" &
  pids+=($!)
  miport=$(wait_port "$tmp/hello-mi.out")
fi

# --- nginx, one worker, a 5-byte file ---
nport=$(free_port)
nginx_root
printf hello >"$tmp/nginx/html/index.html"
chmod 644 "$tmp/nginx/html/index.html"
start_nginx 4096 1000000 "  server { listen 127.0.0.1:$nport; root $tmp/nginx/html; location / { } }"
for _ in $(seq 100); do curl -s "http://127.0.0.1:$nport/" >/dev/null && break; sleep 0.05; done

measure() { # url -> req/s (after a warm-up); fails on non-2xx answers or socket errors
  wrk -t2 -c"$conns" -d1s "$1" >/dev/null
  local out
  out=$(wrk -t2 -c"$conns" -d"$duration" "$1")
  if grep -qE "Non-2xx|Socket errors" <<<"$out"; then echo "errors from $1:" >&2; echo "$out" >&2; fi
  rps <<<"$out"
}
best() { awk 'BEGIN{m=0} {if ($1>m) m=$1} END{print m}'; }
: >"$tmp/ours" ; : >"$tmp/ours-mi"; : >"$tmp/nginx.rps"
for _ in $(seq "$rounds"); do  # interleaved, best of each, since other load on the machine varies
  measure "http://127.0.0.1:$port/" >>"$tmp/ours"
  [ -n "$mimalloc" ] && measure "http://127.0.0.1:$miport/" >>"$tmp/ours-mi"
  measure "http://127.0.0.1:$nport/" >>"$tmp/nginx.rps"
done
ours=$(best <"$tmp/ours"); theirs=$(best <"$tmp/nginx.rps")
echo "trivial GET, $conns keep-alive connections, wrk -t2, best of $rounds x $duration:"
echo "  tarnwick httpx, 1 loop thread, glibc malloc: $ours req/s  (runs: $(tr '\n' ' ' <"$tmp/ours"))"
if [ -n "$mimalloc" ]; then
  oursmi=$(best <"$tmp/ours-mi")
  echo "  tarnwick httpx, 1 loop thread, mimalloc:     $oursmi req/s  (runs: $(tr '\n' ' ' <"$tmp/ours-mi"))"
fi
echo "  nginx, 1 worker, static file:                $theirs req/s  (runs: $(tr '\n' ' ' <"$tmp/nginx.rps"))"
awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "  ratio glibc/nginx: %.2fx\n", a/b}'
[ -n "$mimalloc" ] && awk -v a="$oursmi" -v b="$theirs" 'BEGIN{printf "  ratio mimalloc/nginx: %.2fx\n", a/b}'

# --- idle event streams ---
"$bin" sse 0 >"$tmp/sse.out" &
spid=$!
pids+=($spid)
sport=$(wait_port "$tmp/sse.out")
rss() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
before=$(rss "$spid")
"$bin" sse-clients "http://127.0.0.1:$sport/events" "$streams" >"$tmp/clients.out" &
pids+=($!)
for _ in $(seq 600); do grep -q '^ready' "$tmp/clients.out" && break; sleep 0.1; done
grep '^ready' "$tmp/clients.out" >/dev/null || { echo "clients did not get ready" >&2; exit 1; }
sleep 0.5
after=$(rss "$spid")
open=$(ls "/proc/$spid/fd" | wc -l)
echo "idle event streams: $(awk '{print $2}' "$tmp/clients.out") clients held, server descriptors $open"
echo "  server RSS before ${before} KiB, after ${after} KiB, extra $(( (after - before) / 1024 )) MiB" \
     "($(( (after - before) / streams )) KiB per stream)"
