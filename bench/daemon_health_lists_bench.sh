#!/usr/bin/env bash
# /v1/health of the coding daemon while 200 session lists of one book are asked at once, side by side for
# two builds: a book whose store holds 300 sessions (a snapshot and a journal of 40 records each), the
# health route's time idle (median of 50 asks), then its times while 200 clients ask
# GET /v1/code/sessions?book_root=...&format=listing at once (every ask after the first list was sent until
# the last list is answered), and the wall time of the 200 lists.
# Usage: bench/daemon_health_lists_bench.sh [build-dir] [reference-build-dir]   (defaults: build, /work/main/build)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
new_build=$(cd "${1:-$src/build}" && pwd)
old_build=${2:-/work/main/build}
lists=${LISTS:-200}
build=$new_build
# shellcheck source=bench/daemon_lib.sh
. "$src/bench/daemon_lib.sh"

mkdir -p "$product"
echo '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k","models":[{"id":"m"}]}}}' \
  >"$product/providers.json"
python3 - "$product/scrivel/sessions" <<'EOF'
import json, os, sys
for s in range(300):
    sid = "s%03d" % s
    folder = os.path.join(sys.argv[1], sid)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "session.json"), "w") as f:
        json.dump({"session_id": sid, "first_user_prompt": "Session %d: tidy the notes" % s,
                   "last_updated": 1000 + s, "command_count": 1}, f)
    with open(os.path.join(folder, "journal.jsonl"), "w") as out:
        for n in range(1, 41):
            event = {"id": "e-%s-%d" % (sid, n), "protocol": "scrivel.v1", "session_id": sid, "command_id": "c1",
                     "lane": "runtime", "kind": "bench.history", "title": "History", "status": "done",
                     "detail": "x" * 200, "created_at": n, "source": "tarnwick-native-scrivel"}
            out.write(json.dumps({"kind": "ostrane-conversation-journal-record",
                                  "contract_id": "ostrane-conversation-journal.v1", "session_id": sid,
                                  "sequence": n, "record_id": "event:" + event["id"], "record_kind": "event",
                                  "command_id": "c1", "client_turn_id": "", "recorded_at": n,
                                  "payload": event}, separators=(",", ":")) + "\n")
EOF

cat >"$tmp/probe.py" <<'EOF'
import statistics, sys, threading, time, urllib.request
base, book, lists = sys.argv[1], sys.argv[2], int(sys.argv[3])
def get(path):
    start = time.perf_counter()
    with urllib.request.urlopen(base + path, timeout=600) as answer:
        answer.read()
    return time.perf_counter() - start
idle = statistics.median(get("/v1/health") for _ in range(50))
started = threading.Event()
left = [lists]
lock = threading.Lock()
def one():
    started.set()
    get("/v1/code/sessions?format=listing&book_root=" + book)
    with lock:
        left[0] -= 1
threads = [threading.Thread(target=one) for _ in range(lists)]
wall = time.perf_counter()
for t in threads:
    t.start()
started.wait()
busy = []
while left[0] > 0:
    busy.append(get("/v1/health"))
for t in threads:
    t.join()
wall = time.perf_counter() - wall
busy = busy or [idle]
print("health idle %6.1f ms, while listing median %6.1f ms max %7.1f ms (%3d asks); %d lists in %5.2f s" %
      (idle * 1000, statistics.median(busy) * 1000, max(busy) * 1000, len(busy), lists, wall))
EOF

for label in new old; do
  if [ $label = new ]; then build=$new_build; else build=$old_build; fi
  start_daemon
  printf '%-10s %s\n' "$( [ $label = new ] && echo 'this build' || echo 'reference')" \
    "$(python3 "$tmp/probe.py" "http://127.0.0.1:$port" "$book" "$lists")"
  stop_daemon
done
