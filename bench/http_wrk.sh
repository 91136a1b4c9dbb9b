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

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 8192

wait_port() { # file -> port printed by the bench server
  for _ in $(seq 100); do
    if grep -q '^port ' "$1" 2>/dev/null; then awk '/^port /{print $2; exit}' "$1"; return; fi
    sleep 0.05
  done
  echo "server did not start" >&2; exit 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rps() { awk '/Requests\/sec/{print $2}'; }

# --- our server ---
"$bin" hello 0 >"$tmp/hello.out" &
pids+=($!)
port=$(wait_port "$tmp/hello.out")
curl -s "http://127.0.0.1:$port/" >/dev/null
wrk -t2 -c"$conns" -d2s "http://127.0.0.1:$port/" >/dev/null  # warm-up
ours=$(wrk -t2 -c"$conns" -d"$duration" "http://127.0.0.1:$port/" | tee "$tmp/ours.txt" | rps)

# --- nginx, one worker, a 5-byte file ---
nport=$(free_port)
mkdir -p "$tmp/nginx/html" "$tmp/nginx/logs"
printf hello >"$tmp/nginx/html/index.html"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body; proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fcgi; uwsgi_temp_path $tmp/nginx/uwsgi; scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; root $tmp/nginx/html; location / { } }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do curl -s "http://127.0.0.1:$nport/" >/dev/null && break; sleep 0.05; done
wrk -t2 -c"$conns" -d2s "http://127.0.0.1:$nport/" >/dev/null
theirs=$(wrk -t2 -c"$conns" -d"$duration" "http://127.0.0.1:$nport/" | tee "$tmp/nginx.txt" | rps)

echo "trivial GET, $conns keep-alive connections, $duration:"
echo "  tarnwick httpx (1 loop thread): $ours req/s"
echo "  nginx (1 worker, static file):  $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "  ratio: %.2fx\n", a/b}'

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
