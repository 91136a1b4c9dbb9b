#!/usr/bin/env bash
# Read-side figures of coding sessions on loopback:
#  - GET /v1/code/sessions/<id> of a session whose journal holds 5,000 records (500 prompts with nine events
#    each), against `jq -c . journal.jsonl > /dev/null` over the same file (goal: within 2x);
#  - GET /v1/code/sessions?format=json and ?format=listing over 500 stored sessions, against `find` over the
#    store root plus reading each session.json (goal: within 3x); the listing also with every journal
#    touched before each request, so that none is found as the daemon last replayed it.
# Each figure is the mean of COUNT runs (default 10). With BASELINE=<another tarnwick binary>, that binary
# serves an identical second suite and each figure is taken for both, one right after the other, so a busy
# moment of the machine weighs on both alike.
# (The daemon needs a model key to start; it never calls the model here.)
# Usage: [BASELINE=old/tarnwick] bench/scrivel_read_model_bench.sh [build-dir]
#        (default build dir: build; the tarnwick binary must be built)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
count=${COUNT:-10}
baseline=${BASELINE:-}
tmp=$(mktemp -d)
ports=()
cleanup() {
  for p in "${ports[@]}"; do curl -s -X POST "http://127.0.0.1:$p/v1/shutdown" >/dev/null 2>&1 || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home"
# make_suite <suite dir>: a book and its store of 500 small sessions plus one of 5,000 records.
make_suite() {
  local store="$1/.ostrane/products/tarnwick/scrivel/sessions"
  mkdir -p "$1/books/b1" "$store"
  python3 - "$store" "$1/books/b1" <<'PY'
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
}
# serve <binary> <suite dir>: starts a daemon on the suite and prints its port.
serve() {
  (cd "$2" && env -u CI HOME="$tmp/home" OPENROUTER_API_KEY=bench-key "$1" daemon --detach --port 0 --serve "$2" >/dev/null)
  python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['port'])" "$2/.ostrane/products/tarnwick/daemon.json"
}
names=(tarnwick)
binaries=("$build/tarnwick")
if [ -n "$baseline" ]; then
  names+=(baseline)
  binaries+=("$(cd "$(dirname "$baseline")" && pwd)/$(basename "$baseline")")
fi
for i in "${!names[@]}"; do
  make_suite "$tmp/suite$i"
  ports+=("$(serve "${binaries[$i]}" "$tmp/suite$i")")
done
store="$tmp/suite0/.ostrane/products/tarnwick/scrivel/sessions"
now() { date +%s%N; }
mean_ms() { python3 -c "print(f'{$1/1e6/$count:.1f}')"; }
ratio() { python3 -c "print(f'{$1/max($2,1):.2f}')"; }
# timed <i> <target>: COUNT requests of the target to daemon i, after one unmeasured one; nanoseconds.
timed() {
  local url="http://127.0.0.1:${ports[$1]}$2" start
  curl -sf -o /dev/null "$url"
  start=$(now)
  for _ in $(seq "$count"); do curl -sf -o /dev/null "$url"; done
  echo $(( $(now) - start ))
}

# timed_changed <i> <target>: the same, with every journal of suite i touched before each request (not
# counted).
timed_changed() {
  local url="http://127.0.0.1:${ports[$1]}$2" took=0 start
  for _ in $(seq "$count"); do
    find "$tmp/suite$1/.ostrane/products/tarnwick/scrivel/sessions" -name journal.jsonl -exec touch {} +
    start=$(now)
    curl -sf -o /dev/null "$url"
    took=$(( took + $(now) - start ))
  done
  echo "$took"
}

records=$(wc -l <"$store/big/journal.jsonl")
start=$(now)
for _ in $(seq "$count"); do jq -c . "$store/big/journal.jsonl" >/dev/null; done
jq=$(( $(now) - start ))
for i in "${!names[@]}"; do
  # The unmeasured first read replays the journal.
  get=$(timed "$i" "/v1/code/sessions/big?book_root=$tmp/suite$i/books/b1")
  echo "${names[$i]}: GET session, $records-record journal: $(mean_ms $get) ms; jq -c . journal.jsonl:" \
    "$(mean_ms $jq) ms; ratio $(ratio $get $jq)x"
done

for i in "${!names[@]}"; do rm -rf "$tmp/suite$i/.ostrane/products/tarnwick/scrivel/sessions/big"; done
start=$(now)
for _ in $(seq "$count"); do find "$store" -mindepth 2 -maxdepth 2 -name session.json -exec cat {} + >/dev/null; done
scan=$(( $(now) - start ))
for format in json listing; do
  for i in "${!names[@]}"; do
    took=$(timed "$i" "/v1/code/sessions?format=$format&book_root=$tmp/suite$i/books/b1")
    echo "${names[$i]}: GET sessions?format=$format, 500 sessions: $(mean_ms $took) ms; find + cat session.json:" \
      "$(mean_ms $scan) ms; ratio $(ratio $took $scan)x"
  done
done
for i in "${!names[@]}"; do
  took=$(timed_changed "$i" "/v1/code/sessions?format=listing&book_root=$tmp/suite$i/books/b1")
  echo "${names[$i]}: GET sessions?format=listing, 500 sessions, journals touched: $(mean_ms $took) ms;" \
    "find + cat session.json: $(mean_ms $scan) ms; ratio $(ratio $took $scan)x"
done
