#!/usr/bin/env bash
# The daemon's memory and CPU for a storm of model-planned runtime turns, side by side for two builds: one
# daemon, N sessions in a book of 2,000 files, each session's command a prompt of S bytes posted at once,
# then each session's runtime turn posted at once (bench/scrivel_turn_storm.py); the model planner's
# request is answered by a loopback fake provider with one `finish` call. For 1, 5 and 20 sessions at 0.5,
# 2 and 10 MiB: every call answered or not, the daemon's peak resident set (VmHWM) and its idle size, the
# peak's growth over the bytes of the prompts and over the bytes of the session journals the storm leaves
# (which hold each prompt several times: in its command, its claim and its turn's receipt), and the CPU
# seconds of the storm per MiB of prompts.
# A daemon whose resident set passes CAP_MIB (default 6144) is killed and shown as such.
# Usage: bench/scrivel_turn_memory_bench.sh [build-dir] [reference-build-dir]
#   (defaults: build, /work/main/build; SESSIONS="1 5 20", SIZES_MIB="0.5 2 10" narrow the table)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
new_build=$(cd "${1:-$src/build}" && pwd)
old_build=${2:-/work/main/build}
cap=${CAP_MIB:-6144}
build=$new_build
# shellcheck source=bench/daemon_lib.sh
. "$src/bench/daemon_lib.sh"

# The fake provider: streams one `finish` tool call for every request, whatever it carries.
cat >"$tmp/provider.py" <<'EOF'
import json, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
call = {"index": 0, "id": "call_0", "type": "function",
        "function": {"name": "finish", "arguments": json.dumps({"answer": "done"})}}
def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta}
    if finish: choice["finish_reason"] = finish
    return json.dumps({"id": "s", "created": 1, "model": "m", "choices": [choice]})
usage = json.dumps({"id": "s", "created": 1, "model": "m", "choices": [],
                    "usage": {"prompt_tokens": 100, "completion_tokens": 5, "total_tokens": 105}})
reply = "".join("data: " + c + "\n\n" for c in [chunk({"tool_calls": [call]}), chunk({}, "tool_calls"), usage])
reply = (reply + "data: [DONE]\n\n").encode()
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
python3 "$tmp/provider.py" >"$tmp/provider.port" &
provider=$!
trap 'kill $provider 2>/dev/null; cleanup' EXIT
for _ in $(seq 100); do [ -s "$tmp/provider.port" ] && break; sleep 0.05; done
provider_port=$(cat "$tmp/provider.port")

# A fresh suite: the book of 2,000 files, the provider catalogue, no sessions.
fresh_suite() {
  rm -rf "$suite"
  mkdir -p "$book" "$product"
  python3 - "$book" <<'EOF'
import os, sys
for n in range(2000):
    folder = os.path.join(sys.argv[1], "src", "part%02d" % (n % 40))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "file%04d.txt" % n), "w") as f:
        f.write("line %d\n" % n * 20)
EOF
  echo '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:'"$provider_port"'/v1","apiKey":"k","models":[{"id":"m"}]}}}' \
    >"$product/providers.json"
}

# One storm with the build in `build`: "<answered>/<n> <peak MiB> <idle MiB> <growth/bytes> <CPU s/MiB>".
storm() {
  local sessions=$1 mib=$2
  fresh_suite
  start_daemon
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/health"
  local bytes
  bytes=$(python3 -c "print(int($mib * 1048576))")
  read -r answered n peak idle cpu wall _ < <(python3 "$src/bench/scrivel_turn_storm.py" \
    "http://127.0.0.1:$port" "$pid" "$book" "$sessions" "$bytes" "$cap")
  if [ "$answered" = 0 ] && [ "$n" != 0 ] && ! kill -0 "$pid" 2>/dev/null; then
    port=""
    printf '%-22s' "killed at $((peak / 1024)) MiB"
    return
  fi
  stop_daemon
  local journals
  journals=$(cat "$product"/scrivel/sessions/*/journal.jsonl | wc -c)
  python3 -c "
peak, idle, cpu, total, held = $peak / 1024, $idle / 1024, $cpu, $sessions * $mib, $journals / 1048576
print('%-22s' % ('$answered/$n %5.0f MiB %3.0f' % (peak, idle)), end='')
print(' %5.1fx %4.1fx %5.2fs/MiB' % ((peak - idle) / total, (peak - idle) / held, cpu / total), end='')"
}

printf '%-16s %-48s %-48s\n' "sessions x MiB" "this build: answered, peak, idle, growth/prompts," \
  "reference ($old_build)"
printf '%-16s %-48s\n' "" "growth/journals, CPU per MiB of prompts"
for sessions in ${SESSIONS:-1 5 20}; do
  for mib in ${SIZES_MIB:-0.5 2 10}; do
    printf '%-16s ' "$sessions x $mib"
    build=$new_build
    printf '%-48s ' "$(storm "$sessions" "$mib")"
    build=$old_build
    printf '%-48s\n' "$(storm "$sessions" "$mib")"
  done
done
