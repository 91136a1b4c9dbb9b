# Shared by the shell benchmarks (sourced): the build with the benchmarks, a temporary folder removed on exit
# together with every process started into `pids`, wait_line, best_ms, free_port, a loopback nginx, the checks
# for a built tarnwick and jq, and the load tool's constant server.
# The caller sets `src` (the source tree) and `build` (the build folder), then calls bench_build <targets>.

bench_build() {
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -DTARNWICK_BENCH=ON >/dev/null
  else
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
  fi
  cmake --build "$build" -j4 --target "$@" >/dev/null
}

# In `tmp_in` when the caller sets it (a file system of its choosing), else where mktemp puts it.
tmp=$(mktemp -d ${tmp_in:+-p "$tmp_in"})
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n 8192

wait_line() { # file pattern -> the number after it
  for _ in $(seq 400); do
    if grep -qo "$2[0-9]*" "$1" 2>/dev/null; then grep -o "$2[0-9]*" "$1" | head -1 | grep -o '[0-9]*$'; return; fi
    sleep 0.05
  done
  echo "no '$2' in $1" >&2; cat "$1" >&2; exit 1
}

best_ms() { # command... -> the best wall time of $runs runs, in milliseconds
  local best=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

need_tarnwick_and_jq() { # -> bin: the build's tarnwick; stops when it is not built or jq is missing
  bin=$build/tarnwick
  [ -x "$bin" ] || { echo "no $bin: build the tarnwick target first" >&2; exit 1; }
  command -v jq >/dev/null || { echo "jq is required" >&2; exit 1; }
}

start_constant_server() { # -> cport: the port of the load tool's server answering a constant body
  bench_build bench_gateway_bench tarnwick
  bin=$build/bench_gateway_bench
  "$bin" constant >"$tmp/constant.out" &
  pids+=($!)
  cport=$(wait_line "$tmp/constant.out" "port ")
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

nginx_root() { # -> $tmp/nginx/html, made readable to a worker started by root (it runs as nobody)
  mkdir -p "$tmp/nginx/html" "$tmp/nginx/logs"
  chmod 755 "$tmp" "$tmp/nginx" "$tmp/nginx/html"
}

start_nginx() { # worker_connections keepalive_requests server-blocks -> one nginx worker serving $tmp/nginx/html
  cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections $1; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body; proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fcgi; uwsgi_temp_path $tmp/nginx/uwsgi; scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests $2;
$3
}
CONF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>/dev/null &
  pids+=($!)
}
