#!/usr/bin/env bash
# The cost of a Weixin callback in the real gateway, side by side in one run: each named tarnwick binary
# runs `tarnwick gateway start` on a home of its own with a Weixin account (token "tok", direct messages
# paired with the chat user1) whose API is a loopback fake, and takes COUNT signed text callbacks ("/job-status <id>", each
# answered through the fake API) posted one after another over one keep-alive connection. Each callback is
# taken in (the signed callbacks' file, the account's intake log, both under their locks), answered and
# settled, as in use. Each round runs every gateway in turn; a round prints, per gateway, the median wall
# time of a callback (from the request to the platform's answer) and the gateway's CPU per callback (the whole batch
# until every reply was sent and settled: the intake, the reply and the settling);
# the end gives the medians over the rounds and their ratios to the first binary named.
#
# With STRACE=1 one more batch per gateway runs under `strace -c -f` and prints the file-system calls per
# callback (openat, newfstatat, fstat, mkdirat, geteuid, ...).
#
# The homes lie in HOMES_IN (the system's temporary folder by default; /dev/shm for tmpfs), where each
# intake append waits for the device as it does in use.
#
# Usage: bench/weixin_callback_side_by_side.sh name=/path/to/tarnwick [name=/path/to/tarnwick ...]
#   e.g. before=/tmp/old/build/tarnwick main=/tmp/main/build/tarnwick new=build/tarnwick
# Settings: COUNT (100), ROUNDS (7), STRACE (0), HOMES_IN.
set -euo pipefail
[ $# -ge 1 ] || { sed -n 2,20p "$0"; exit 1; }
count=${COUNT:-100}
rounds=${ROUNDS:-7}
src=$(cd "$(dirname "$0")/.." && pwd)
tmp_in=${HOMES_IN:-}
# shellcheck source=bench/bench_lib.sh
. "$src/bench/bench_lib.sh"

# The fake Weixin API: an access token for any token request, success for every send; counts the sends.
cat >"$tmp/api.py" <<'PY'
import http.server, json, sys, threading
sends = {"n": 0}
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        if self.path.startswith("/count"):
            body = json.dumps({"sends": sends["n"]}).encode()
        elif self.path.startswith("/cgi-bin/token"):
            body = b'{"access_token":"t","expires_in":7200}'
        else:
            with lock: sends["n"] += 1
            body = b'{"errcode":0,"errmsg":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("port", s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$tmp/api.py" >"$tmp/api.out" 2>&1 &
pids+=($!)
api_port=$(wait_line "$tmp/api.out" "port ")

# The client: COUNT signed callbacks over one connection, then a wait until the fake API had every reply.
# Prints the median wall microseconds of a callback, from its request to its answer.
cat >"$tmp/client.py" <<'PY'
import hashlib, http.client, json, sys, time, urllib.request
port, api_port, count, first = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def sends():
    with urllib.request.urlopen(f"http://127.0.0.1:{api_port}/count") as r:
        return json.load(r)["sends"]
before = sends()
c = http.client.HTTPConnection("127.0.0.1", port)
start = time.perf_counter()
took = []
for i in range(first, first + count):
    t0 = time.perf_counter()
    ts, nonce = str(int(time.time())), f"bench-{i}"
    sig = hashlib.sha1("".join(sorted(["tok", ts, nonce])).encode()).hexdigest()
    body = ("<xml><ToUserName><![CDATA[gh_a]]></ToUserName><FromUserName><![CDATA[user1]]></FromUserName>"
            "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
            f"<Content><![CDATA[/job-status bench-{i}]]></Content><MsgId>{i}</MsgId></xml>")
    c.request("POST", f"/webhook/weixin?signature={sig}&timestamp={ts}&nonce={nonce}", body)
    r = c.getresponse()
    text = r.read()
    took.append(time.perf_counter() - t0)
    if r.status != 200 or text != b"success":
        sys.exit(f"callback {i}: {r.status} {text[:200]!r}")
posted = time.perf_counter() - start
deadline = time.time() + 120
while sends() < before + count and time.time() < deadline:
    time.sleep(0.002)
if sends() < before + count:
    sys.exit(f"only {sends() - before} of {count} replies sent")
took.sort()
print(f"{took[len(took) // 2] * 1e6:.1f}")
PY

# Pairs user1: its "/pair" callback, then the operator's approval of each request.
cat >"$tmp/pair.py" <<'PY'
import hashlib, http.client, json, sys, time
port, token = int(sys.argv[1]), open(sys.argv[2]).read().strip()
def call(method, path, body="", bearer=False):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request(method, path, body, {"Authorization": "Bearer " + token} if bearer else {})
    r = c.getresponse()
    return r.status, r.read()
ts, nonce = str(int(time.time())), "pair"
sig = hashlib.sha1("".join(sorted(["tok", ts, nonce])).encode()).hexdigest()
print(call("POST", f"/webhook/weixin?signature={sig}&timestamp={ts}&nonce={nonce}",
           "<xml><ToUserName><![CDATA[gh_a]]></ToUserName><FromUserName><![CDATA[user1]]></FromUserName>"
           "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
           "<Content><![CDATA[/pair]]></Content><MsgId>1</MsgId></xml>"))
for _ in range(100):
    requests = json.loads(call("GET", "/v1/security/pairings", bearer=True)[1]).get("requests", [])
    if requests: break
    time.sleep(0.05)
for r in requests:
    print(call("POST", "/v1/security/pairings/approve", json.dumps({"token": r["token"]}), bearer=True))
PY

names=()
declare -A bin port pid next_id
for spec in "$@"; do
  n=${spec%%=*}
  names+=("$n")
  bin[$n]=${spec#*=}
  [ -x "${bin[$n]}" ] || { echo "not an executable: ${bin[$n]}" >&2; exit 1; }
  home=$tmp/$n
  mkdir -p "$home/.ostrane/products/tarnwick"
  cat >"$home/.ostrane/products/tarnwick/tarnwick.json" <<JSON
{"channels":{"weixin":{"appId":"app","app_secret":"s","token":"tok","originalId":"gh_a",
 "apiBaseUrl":"http://127.0.0.1:$api_port"}}}
JSON
  env -u CI HOME="$home" "${bin[$n]}" gateway start --port 0 --home "$home" --cwd "$home" >"$tmp/$n.out" 2>&1 &
  pids+=($!)
  pid[$n]=$!
  port[$n]=$(wait_line "$tmp/$n.out" 'Gateway started on port ')
  python3 "$tmp/pair.py" "${port[$n]}" "$home/.ostrane/products/tarnwick/gateway/token" >"$tmp/$n.pair"
  next_id[$n]=1000
done

# The CPU nanoseconds the gateway's threads have run (the gateway keeps its threads, so none is lost).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{t += $1} END {printf "%d", t}'; }
batch() { # name first-message-id -> "wall_us cpu_us" per callback
  local n=$1 c0 c1 wall
  c0=$(cpu_ns "${pid[$n]}")
  wall=$(python3 "$tmp/client.py" "${port[$n]}" "$api_port" "$count" "$2")
  c1=$(cpu_ns "${pid[$n]}")
  echo "$wall $(python3 -c "print(f'{($c1 - $c0) / 1000 / $count:.1f}')")"
}

for n in "${names[@]}"; do
  batch "$n" "${next_id[$n]}" >/dev/null  # warm-up: the first intake makes the folders and the owner's lock
  next_id[$n]=$((next_id[$n] + count))
  : >"$tmp/$n.wall"
  : >"$tmp/$n.cpu"
done
for r in $(seq "$rounds"); do
  line="round $r:"
  for n in "${names[@]}"; do
    read -r wall cpu <<<"$(batch "$n" "${next_id[$n]}")"
    next_id[$n]=$((next_id[$n] + count))
    echo "$wall" >>"$tmp/$n.wall"
    echo "$cpu" >>"$tmp/$n.cpu"
    line+=" $n ${wall} us wall, ${cpu} us cpu;"
  done
  echo "$line"
done

median() { sort -g "$1" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
anchor=${names[0]}
aw=$(median "$tmp/$anchor.wall")
ac=$(median "$tmp/$anchor.cpu")
echo "medians over $rounds rounds of $count callbacks (ratios to $anchor):"
for n in "${names[@]}"; do
  w=$(median "$tmp/$n.wall")
  c=$(median "$tmp/$n.cpu")
  python3 -c "print(f'  $n: wall {$w:.1f} us ({$w / $aw:.2f}x), cpu {$c:.1f} us ({$c / $ac:.2f}x)')"
done

if [ "${STRACE:-0}" = 1 ] && command -v strace >/dev/null; then
  echo "file-system calls per callback (strace -c -f over $count callbacks):"
  for n in "${names[@]}"; do
    strace -c -f -o "$tmp/$n.strace" -p "${pid[$n]}" 2>/dev/null &
    spid=$!
    sleep 0.5
    python3 "$tmp/client.py" "${port[$n]}" "$api_port" "$count" "${next_id[$n]}" >/dev/null
    next_id[$n]=$((next_id[$n] + count))
    sleep 0.2
    kill -INT "$spid"
    wait "$spid" 2>/dev/null || true
    awk -v n="$n" -v c="$count" '
      $NF ~ /^(openat|newfstatat|fstat|statx|lstat|mkdirat|mkdir|geteuid|fcntl|fdatasync|fsync|pread64|pwrite64|write|renameat|unlinkat|close)$/ {
        calls = $4; out = out sprintf(" %s %.1f", $NF, calls / c)
      }
      END { print "  " n ":" out }' "$tmp/$n.strace"
  done
fi
