#!/usr/bin/env bash
# Runtime-turn figure on loopback: POST /v1/code/sessions/s1/runtime-turn of a command with 10 explicit
# `write` calls and a `finish`, on a session journal that already holds 2,000 records, against what the same
# journal work costs from the shell: `jq -c . journal.jsonl > /dev/null` once per journal read the turn makes,
# plus one fsync'ed append per record the turn writes (measured from the journal's growth).
# A turn of 11 calls reads the journal 18 times: the claim state before and after the claim, the context,
# the control state, one read per call at the approval gate, the binding's refresh, the final claim state
# and the snapshot's last sequence.
# (The daemon needs a model catalogue to start; it never calls the model here.)
# Usage: bench/scrivel_runtime_turn_bench.sh [build-dir]   (default: build; the tarnwick binary must be built)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
turns=${TURNS:-5}
reads=18
# shellcheck source=bench/daemon_lib.sh
. "$src/bench/daemon_lib.sh"
journal="$product/scrivel/sessions/s1/journal.jsonl"
mkdir -p "$(dirname "$journal")"
echo '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k","models":[{"id":"m"}]}}}' \
  >"$product/providers.json"
# 2,000 earlier events of the session, in the journal's record format.
python3 - "$journal" <<'EOF'
import json, sys
with open(sys.argv[1], "w") as out:
    for n in range(1, 2001):
        event = {"id": f"bench-event-{n}", "protocol": "scrivel.v1", "session_id": "s1", "command_id": f"old-{n}",
                 "lane": "runtime", "kind": "bench.history", "title": "History", "status": "done",
                 "detail": "x" * 200, "created_at": n, "source": "tarnwick-native-scrivel"}
        out.write(json.dumps({"kind": "ostrane-conversation-journal-record",
                              "contract_id": "ostrane-conversation-journal.v1", "session_id": "s1",
                              "sequence": n, "record_id": "event:" + event["id"], "record_kind": "event",
                              "command_id": event["command_id"], "client_turn_id": "", "recorded_at": n,
                              "payload": event}, separators=(",", ":")) + "\n")
EOF
start_daemon
base="http://127.0.0.1:$port"
calls=""
for i in $(seq 10); do calls+='{"tool":"write","arguments":{"path":"notes/n'$i'.txt","content":"note '$i'"}},'; done
calls+='{"tool":"finish","arguments":{"answer":"done"}}'
turn_ms=0
base_ms=0
written=0
for t in $(seq "$turns"); do
  body='{"protocol":"scrivel.v1","session_id":"s1","book_root":"'"$book"'","model":"fake/m","packet":{"command_id":"c'$t'"},"runtime_tool_calls":['"$calls"']}'
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "$body" \
    "$base/v1/code/sessions/s1/commands"
  before=$(wc -l <"$journal")
  start=$(now)
  code=$(curl -s -o "$tmp/answer.json" -w '%{http_code}' -X POST "$base/v1/code/sessions/s1/runtime-turn?book_root=$book")
  turn_ms=$((turn_ms + ($(now) - start) / 1000000))
  [ "$code" = 202 ] || { echo "turn $t answered $code" >&2; exit 1; }
  added=$(($(wc -l <"$journal") - before))
  written=$added
  # The same journal work from the shell: the reads, then one fsync'ed append per record written.
  cp "$journal" "$tmp/copy.jsonl"
  start=$(now)
  for _ in $(seq "$reads"); do jq -c . "$tmp/copy.jsonl" >/dev/null; done
  tail -n "$added" "$journal" | python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
for line in sys.stdin.buffer:
    os.write(fd, line)
    os.fsync(fd)
os.close(fd)' "$tmp/copy.jsonl"
  base_ms=$((base_ms + ($(now) - start) / 1000000))
done
echo "$turns runtime turns of 10 writes + finish on a 2,000-record journal: ${turn_ms} ms;" \
  "jq x $reads + $written fsync'ed appends per turn: ${base_ms} ms;" \
  "ratio $(python3 -c "print(f'{$turn_ms/max($base_ms,1):.2f}')")x"
