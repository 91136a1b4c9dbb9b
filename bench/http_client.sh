#!/usr/bin/env bash
# HTTP client and start-up figures on loopback, each side by side with its anchor in one run:
#   - 100 sequential HTTPS GETs of a small file from one nginx TLS server (a new Client per request, as a
#     model transport makes one per call) against curl fetching the same 100 URLs on its one connection;
#   - one 10 MB body over plain HTTP against curl;
#   - `tarnwick version` against `git --version`: wall time and peak resident memory.
# Needs nginx (nginx-light), curl and openssl: apt-get install nginx-light curl.
# Usage: bench/http_client.sh [build-dir]   (configures the build with -DTARNWICK_BENCH=ON when needed)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
rounds=${ROUNDS:-5}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCH=ON >/dev/null
cmake --build "$build" --target bench_http_bench tarnwick >/dev/null
bin=$build/bench_http_bench
tw=$build/tarnwick

# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"
best() { sort -g | head -1; }
ms_now() { date +%s%N | awk '{printf "%.3f", $1/1e6}'; }

# --- a throw-away CA and a certificate for 127.0.0.1 ---
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$tmp/srv.key" -out "$tmp/srv.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tmp/ext"
openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/ext" -out "$tmp/srv.pem" 2>/dev/null

# --- nginx, one worker: hello.txt and a 10 MB file, over HTTP and HTTPS ---
hport=$(free_port); sport=$(free_port)
nginx_root
printf hello >"$tmp/nginx/html/hello.txt"
head -c 10000000 /dev/urandom >"$tmp/nginx/html/big.bin"
chmod 644 "$tmp/nginx/html/"*
start_nginx 1024 100000 "  server { listen 127.0.0.1:$hport; root $tmp/nginx/html; location / { } }
  server {
    listen 127.0.0.1:$sport ssl; root $tmp/nginx/html; location / { }
    ssl_certificate $tmp/srv.pem; ssl_certificate_key $tmp/srv.key;
    ssl_session_cache shared:S:1m;
  }"
for _ in $(seq 100); do curl -s "http://127.0.0.1:$hport/hello.txt" >/dev/null && break; sleep 0.05; done

hello="https://127.0.0.1:$sport/hello.txt"
urls=(); for _ in $(seq 100); do urls+=("$hello"); done
: >"$tmp/ours.seq"; : >"$tmp/curl.seq"; : >"$tmp/ours.big"; : >"$tmp/curl.big"
for _ in $(seq "$rounds"); do  # interleaved, best of each, since other load on the machine varies
  t0=$(ms_now); SSL_CERT_FILE=$tmp/ca.pem "$bin" get-seq "$hello" 100 >/dev/null; t1=$(ms_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f\n", b-a}' >>"$tmp/ours.seq"
  t0=$(ms_now); curl -s --cacert "$tmp/ca.pem" "${urls[@]}" >/dev/null; t1=$(ms_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f\n", b-a}' >>"$tmp/curl.seq"
  t0=$(ms_now); "$bin" get-body "http://127.0.0.1:$hport/big.bin" >/dev/null; t1=$(ms_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f\n", b-a}' >>"$tmp/ours.big"
  t0=$(ms_now); curl -s -o /dev/null "http://127.0.0.1:$hport/big.bin"; t1=$(ms_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f\n", b-a}' >>"$tmp/curl.big"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2fx", a/b}'; }
seq_ours=$(best <"$tmp/ours.seq"); seq_curl=$(best <"$tmp/curl.seq")
big_ours=$(best <"$tmp/ours.big"); big_curl=$(best <"$tmp/curl.big")
echo "100 sequential HTTPS GETs (best of $rounds, ms): tarnwick $seq_ours, curl one connection $seq_curl," \
     "ratio $(ratio "$seq_ours" "$seq_curl")"
echo "one 10 MB body over HTTP (best of $rounds, ms):   tarnwick $big_ours, curl $big_curl," \
     "ratio $(ratio "$big_ours" "$big_curl")"
echo "  (both sides: wall time of the whole client process, start-up included)"

# --- a 64 MiB JSON body posted to the toolkit's server: its peak resident memory against the body's size ---
"$bin" json 0 >"$tmp/json.out" &
jpid=$!; pids+=($jpid)
for _ in $(seq 100); do grep -q '^port ' "$tmp/json.out" 2>/dev/null && break; sleep 0.05; done
jport=$(awk '/^port /{print $2; exit}' "$tmp/json.out")
python3 -c 'import sys; n=64<<20; item="1234567.5,"; k=(n-2)//len(item); sys.stdout.write("["+item*(k-1)+"0]")' \
  >"$tmp/big.json"
rss0=$(awk '/VmHWM/{print $2}' "/proc/$jpid/status")
count=$(curl -s -H 'Content-Type: application/json' --data-binary @"$tmp/big.json" "http://127.0.0.1:$jport/")
rss1=$(awk '/VmHWM/{print $2}' "/proc/$jpid/status")
size=$(stat -c %s "$tmp/big.json")
echo "64 MiB JSON body ($count numbers): server peak RSS $(( rss1 / 1024 )) MiB (before $(( rss0 / 1024 )) MiB)," \
     "$(awk -v a="$rss1" -v b="$size" 'BEGIN{printf "%.2f", a*1024/b}')x the body's size"

# --- start-up: wall time of 20 runs each, and the peak resident set of one ---
home=$tmp/home; mkdir -p "$home"
runs() { local t0 t1; t0=$(ms_now); for _ in $(seq 20); do "$@" >/dev/null; done; t1=$(ms_now)
         awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", (b-a)/20}'; }
: >"$tmp/tw.t"; : >"$tmp/git.t"
for _ in $(seq "$rounds"); do
  HOME=$home CI= runs "$tw" version >>"$tmp/tw.t"
  runs git --version >>"$tmp/git.t"
done
tw_ms=$(best <"$tmp/tw.t"); git_ms=$(best <"$tmp/git.t")
tw_rss=$(HOME=$home CI= /usr/bin/time -f %M "$tw" version 2>&1 >/dev/null | tail -1)
git_rss=$(/usr/bin/time -f %M git --version 2>&1 >/dev/null | tail -1)
echo "start-up (ms per run, best of $rounds x 20): tarnwick version $tw_ms, git --version $git_ms," \
     "ratio $(ratio "$tw_ms" "$git_ms"); peak RSS tarnwick ${tw_rss} KiB, git ${git_rss} KiB"
