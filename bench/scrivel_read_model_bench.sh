#!/usr/bin/env bash
# Read-side figures of coding sessions on loopback:
#  - GET /v1/code/sessions/<id> of a session whose journal holds 5,000 records (500 prompts with nine events
#    each), against `jq -c . journal.jsonl > /dev/null` over the same file (goal: within 2x);
#  - GET /v1/code/sessions?format=json and ?format=listing over 500 stored sessions, against `find` over the
#    store root plus reading each session.json (goal: within 3x).
# Each figure is the mean of COUNT runs (default 10).
# (The daemon needs a model key to start; it never calls the model here.)
# Usage: bench/scrivel_read_model_bench.sh [build-dir]   (default: build; the tarnwick binary must be built)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
count=${COUNT:-10}
tmp=$(mktemp -d)
port=""
cleanup() {
  [ -n "$port" ] && curl -s -X POST "http://127.0.0.1:$port/v1/shutdown" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
book="$tmp/suite/books/b1"
store="$tmp/suite/.ostrane/products/tarnwick/scrivel/sessions"
mkdir -p "$tmp/home" "$book" "$store"
python3 - "$store" "$book" <<'PY'
import json, os, sys
store, book = sys.argv[1], sys.argv[2]
def write(session, items):
    d = os.path.join(store, session)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "journal.jsonl"), "w") as f:
        for seq, (kind, payload) in enumerate(items, 1):
            rid = kind + ":" + payload.get("id", payload.get("command_id", "")) + (":" + str(seq) if kind != "event" else "")
            f.write(json.dumps({"kind": "ostrane-conversation-journal-record",
                                "contract_id": "ostrane-conversation-journal.v1", "session_id": session,
                                "sequence": seq, "record_id": rid, "record_kind": kind,
                                "command_id": payload.get("command_id", ""), "client_turn_id": "",
                                "recorded_at": 1700000000000 + seq, "payload": payload},
                               separators=(",", ":")) + "\n")
    with open(os.path.join(d, "session.json"), "w") as f:
        json.dump({"kind": "scrivel-session-snapshot", "session_id": session, "book_root": book,
                   "first_user_prompt": "Prompt of " + session, "last_updated": 1700000000000}, f, indent=2)
def turn(c):
    cid = "c%d" % c
    yield "command", {"kind": "scrivel-command", "command_id": cid, "created_at": 1,
                      "command": {"command": "prompt", "text": "Change file %d" % c, "packet": {"command_id": cid}}}
    kinds = [("runtime.turn_started", {}), ("reasoning_delta", {"content": "thinking"}),
             ("runtime.planner_selected", {}),
             ("tool.read", {"event": "tool_call", "tool": "read", "tool_call_id": cid + "r", "path": "a.c", "status": "running"}),
             ("tool.read", {"event": "tool_result", "tool": "read", "tool_call_id": cid + "r", "path": "a.c", "status": "done"}),
             ("tool.shell", {"event": "tool_call", "tool": "shell", "tool_call_id": cid + "s", "status": "running", "arguments": {"cmd": "make"}}),
             ("tool.shell", {"event": "tool_result", "tool": "shell", "tool_call_id": cid + "s", "status": "done", "tool_result": {"output": "ok", "metadata": {"cmd": "make", "status": 0}}}),
             ("assistant_delta", {"content": "Done with file %d." % c}),
             ("finish", {"event": "finish", "detail": "Changed file %d." % c})]
    for i, (kind, extra) in enumerate(kinds):
        payload = {"id": "%s-e%d" % (cid, i), "command_id": cid, "lane": "runtime", "kind": kind, "created_at": 2}
        payload.update(extra)
        yield "event", payload
write("big", [item for c in range(500) for item in turn(c)])
for s in range(500):
    write("s%03d" % s, list(turn(0)))
PY
(cd "$tmp/suite" && env -u CI HOME="$tmp/home" OPENROUTER_API_KEY=bench-key "$build/tarnwick" daemon --detach --port 0 --serve "$tmp/suite" >/dev/null)
port=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['port'])" \
  "$tmp/suite/.ostrane/products/tarnwick/daemon.json")
base="http://127.0.0.1:$port"
now() { date +%s%N; }
mean_ms() { python3 -c "print(f'{$1/1e6/$count:.1f}')"; }
ratio() { python3 -c "print(f'{$1/max($2,1):.2f}')"; }

records=$(wc -l <"$store/big/journal.jsonl")
curl -sf -o /dev/null "$base/v1/code/sessions/big?book_root=$book"  # the first read replays the journal
start=$(now)
for _ in $(seq "$count"); do curl -sf -o /dev/null "$base/v1/code/sessions/big?book_root=$book"; done
get=$(( $(now) - start ))
start=$(now)
for _ in $(seq "$count"); do jq -c . "$store/big/journal.jsonl" >/dev/null; done
jq=$(( $(now) - start ))
echo "GET session, $records-record journal: $(mean_ms $get) ms; jq -c . journal.jsonl: $(mean_ms $jq) ms;" \
  "ratio $(ratio $get $jq)x"

rm -rf "$store/big"
start=$(now)
for _ in $(seq "$count"); do find "$store" -mindepth 2 -maxdepth 2 -name session.json -exec cat {} + >/dev/null; done
scan=$(( $(now) - start ))
for format in json listing; do
  curl -sf -o /dev/null "$base/v1/code/sessions?format=$format&book_root=$book"
  start=$(now)
  for _ in $(seq "$count"); do curl -sf -o /dev/null "$base/v1/code/sessions?format=$format&book_root=$book"; done
  took=$(( $(now) - start ))
  echo "GET sessions?format=$format, 500 sessions: $(mean_ms $took) ms; find + cat session.json: $(mean_ms $scan) ms;" \
    "ratio $(ratio $took $scan)x"
done
