#!/usr/bin/env bash
# Claim and control views on large session journals, on loopback: GET /v1/code/sessions/s1/runtime-claim and
# GET /v1/code/sessions/s1/runtime-control, and a claim (POST runtime-claim, which appends the claim
# receipt under the journal's lock), on three shapes of journal:
#  - a 25 MB and a 50 MB journal of finished commands (each command record, its claim receipt, an event, its
#    completion receipt) with 331 commands queued at the end;
#  - the same history with one pending command at its end;
#  - a journal of real runtime turns, made through the daemon's own API: 40 commands, each with a
#    300-character text and two explicit tool calls (a `write` of a 500-character file, then a `finish`), each
#    run by POST runtime-turn; those records copied 16 and 32 times with new command ids and the sequences
#    renumbered (about 25 and 49 MB), then one more command posted and left pending;
# against `jq -c . journal.jsonl > /dev/null` over the same file in the same run. Each view is asked of a
# daemon started for it alone, so its peak resident memory (VmHWM) is that view's: the first answer includes
# the journal's replay, as jq's run includes its parse. Then the runtime loop: POST runtime-loop with
# max_turns 1 with 331 queued commands (each queued command carries an
# explicit `finish` call, so no model is asked) on a journal of the 331 queued commands alone and on one with
# 1,000 finished commands before them: four turns each, the first (which replays the journal) and the mean
# of the other three.
# Usage: bench/scrivel_claim_control_bench.sh [build-dir]   (default: build; the tarnwick binary must be built)
# SIZES="6 25" picks the journal sizes in MB of the first two shapes, QUEUED=1 one of them (QUEUED="" none),
# COPIES="2 16" the copies of the 40 runtime turns in the third (COPIES="" skips it), VIEWS_ONLY=1 skips the
# runtime loop, VIEWS="POST:runtime-claim" the views asked, BEFORE=<a folder with another tarnwick> asks each
# view of it too, on the same journal in the same run (a side by side of two builds; "before" in the line),
# ANSWERS=<folder> keeps each view's answer there (<method>-<view>-<MB>-<shape>[-before].json), REPEAT=3 asks
# each view three times (a fresh daemon each) and reports the fastest time and the highest peak (jq's time is
# its fastest of three then), ANSWER_TO=/dev/null drops the answers instead of writing them to a file (a 100 MB
# answer file makes the run wait for the disk).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
sizes=${SIZES:-"25 50"}
# shellcheck source=bench/daemon_lib.sh
. "$src/bench/daemon_lib.sh"
journal="$product/scrivel/sessions/s1/journal.jsonl"
mkdir -p "$(dirname "$journal")"
echo '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k","models":[{"id":"m"}]}}}' \
  >"$product/providers.json"

# make_journal <out> <megabytes of finished history (0: use FINISHED commands)> <finished> <queued>
make_journal() {
  python3 - "$@" "$book" <<'EOF'
import json, os, sys
out_path, megabytes, finished, queued, book = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
seq = 0
# PAD_CHARS lengthens each command's message (the records of a chat with long prompts).
pad = " " + "x" * int(os.environ.get("PAD_CHARS", "0")) if os.environ.get("PAD_CHARS") else ""
out = open(out_path, "w")
def rec(kind, record_id, command_id, at, payload):
    global seq
    seq += 1
    out.write(json.dumps({"kind": "ostrane-conversation-journal-record",
                          "contract_id": "ostrane-conversation-journal.v1", "session_id": "s1",
                          "sequence": seq, "record_id": record_id, "record_kind": kind,
                          "command_id": command_id, "client_turn_id": "", "recorded_at": at,
                          "payload": payload}, separators=(",", ":")) + "\n")
def command(cid, at):
    cmd = {"protocol": "scrivel.v1", "session_id": "s1", "book_root": book, "command": "prompt",
           "message": f"Revise chapter {cid}: tighten the prose and check every citation against the notes." + pad,
           "packet": {"command_id": cid, "client_turn_id": "t-" + cid},
           "runtime_tool_calls": [{"tool": "finish", "arguments": {"answer": "done " + cid}}]}
    payload = {"kind": "scrivel-command", "protocol": "scrivel.v1", "session_id": "s1", "command_id": cid,
               "created_at": at, "web_search": False, "planner_mode": "explicit-tool-calls", "command": cmd}
    rec("command", "command:" + cid, cid, at, payload)
    return cmd, payload
def receipt(cid, status, claim_id, at, cmd, entry, extra):
    payload = {"kind": "scrivel.runtime-receipt", "protocol": "scrivel.v1", "owner": "tarnwick",
               "session_id": "s1", "book_root": book, "command_id": cid, "status": status,
               "runtime_mode": "tarnwick-native-runtime-claim", "claim_id": claim_id,
               "consumer_id": "tarnwick-daemon", "command": cmd, "command_entry": entry}
    payload.update(extra)
    rec("runtime-receipt", f"runtime-receipt:{cid}:{status}:{claim_id}", cid, at, payload)
n = 0
at = 1700000000000
while (megabytes and out.tell() < megabytes * 1000000) or (not megabytes and n < finished):
    n += 1
    cid = f"done-{n}"
    at += 10
    cmd, entry = command(cid, at)
    claim_id = f"tarnwick-s1-{cid}-{at}"
    receipt(cid, "runtime-claimed", claim_id, at + 1, cmd, entry,
            {"claimed_at": at + 1, "claimant": {"pid": 1, "start_time": 1}})
    event = {"id": f"ev-{cid}", "protocol": "scrivel.v1", "session_id": "s1", "command_id": cid,
             "lane": "runtime", "kind": "runtime.turn_finished", "title": "Turn finished", "status": "done",
             "detail": "Finished.", "created_at": at + 2, "source": "tarnwick-native-scrivel"}
    rec("event", "event:" + event["id"], cid, at + 2, event)
    receipt(cid, "runtime-completed", claim_id, at + 6, cmd, entry, {"completed_at": at + 6})
for q in range(queued):
    at += 10
    command(f"queued-{q + 1}", at)
out.close()
EOF
}

peak_mib() { awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }

# command_body <command id> <text> [tool calls]: a command of session s1 on the book, as a client posts it.
command_body() {
  python3 - "$book" "$@" <<'EOF'
import json, sys
book, cid, text = sys.argv[1], sys.argv[2], sys.argv[3]
body = {"protocol": "scrivel.v1", "session_id": "s1", "book_root": book, "model": "fake/m", "command": "prompt",
        "text": text, "packet": {"command_id": cid}}
if len(sys.argv) > 4:
    body["runtime_tool_calls"] = json.loads(sys.argv[4])
print(json.dumps(body))
EOF
}

post_command() {
  local code
  code=$(curl -s -o "$tmp/post.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary "$1" "http://127.0.0.1:$port/v1/code/sessions/s1/commands")
  [ "$code" = 202 ] || { echo "command answered $code: $(cat "$tmp/post.json")" >&2; exit 1; }
}

# make_turns_base <out>: 40 commands run by POST runtime-turn on an empty journal, each with a 300-character
# text, a `write` of a 500-character file and a `finish`.
make_turns_base() {
  local text content calls cid code
  text=$(python3 -c 'print(("Revise the chapter: tighten the prose and check every citation. " * 6)[:300])')
  content=$(python3 -c 'print(("The notes of the chapter, kept line by line for the revision. " * 10)[:500])')
  rm -f "$journal"
  start_daemon
  for n in $(seq 40); do
    cid=$(printf 'cmd%04d' "$n")
    calls='[{"tool":"write","arguments":{"path":"notes/'$cid'.txt","content":"'$content'"}},'
    calls+='{"tool":"finish","arguments":{"answer":"Revised."}}]'
    post_command "$(command_body "$cid" "$text" "$calls")"
    code=$(curl -s -o "$tmp/turn.json" -w '%{http_code}' -X POST \
      "http://127.0.0.1:$port/v1/code/sessions/s1/runtime-turn?book_root=$book")
    [ "$code" = 202 ] || { echo "runtime turn answered $code" >&2; exit 1; }
  done
  stop_daemon
  cp "$journal" "$1"
}

# make_turns_journal <base> <copies> <out>: the base's records <copies> times, each copy with its own command
# ids (cmd0001 becomes cmd0001-c2 in the second copy, in every record id, event id and path) and the
# sequences (and the journal_sequence of the entries the records carry) renumbered; then one more command
# posted through the daemon and left pending.
make_turns_journal() {
  python3 - "$1" "$2" "$journal" <<'EOF'
import json, re, sys
base, copies, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lines = open(base, encoding="utf-8").read().splitlines()
def shift(value, by):
    if isinstance(value, dict):
        return {k: (v + by if k == "journal_sequence" and isinstance(v, int) else shift(v, by))
                for k, v in value.items()}
    if isinstance(value, list):
        return [shift(v, by) for v in value]
    return value
with open(out_path, "w", encoding="utf-8") as out:
    for copy in range(copies):
        suffix = "" if copy == 0 else f"-c{copy + 1}"
        by = copy * len(lines)
        for line in lines:
            record = json.loads(re.sub(r"\bcmd\d{4}\b", lambda m: m.group(0) + suffix, line))
            record = shift(record, by)
            record["sequence"] += by
            out.write(json.dumps(record, separators=(",", ":"), ensure_ascii=False) + "\n")
EOF
  start_daemon
  post_command "$(command_body pending-1 "Summarise the revisions of every chapter.")"
  stop_daemon
  cp "$journal" "$3"
}

# measure <shape, for the answers' file names> <label>: asks each view of $tmp/fresh.jsonl of a daemon
# started for it alone, beside jq over the same file, and prints one line.
measure() {
  local shape=$1 label=$2 mb bytes start jq_ms line view dir method path want ms mib took code peak side
  cp "$tmp/fresh.jsonl" "$journal"
  bytes=$(stat -c %s "$journal")
  mb=$(python3 -c "print(round($bytes/1e6))")
  jq_ms=""
  for _ in $(seq "${REPEAT:-1}"); do
    start=$(now)
    jq -c . "$journal" >/dev/null
    took=$((($(now) - start) / 1000000))
    [ -z "$jq_ms" ] || [ "$took" -lt "$jq_ms" ] && jq_ms=$took
  done
  line="$(python3 -c "print(f'{$bytes/1e6:.1f}')") MB journal ($(wc -l <"$journal") records, $label): jq ${jq_ms} ms"
  for view in ${VIEWS:-GET:runtime-claim GET:runtime-control POST:runtime-claim}; do
  for dir in ${BEFORE:+"$BEFORE"} "$build"; do
    method=${view%%:*}
    path=${view#*:}
    want=200
    [ "$method" = POST ] && want=202
    ms="" mib=0
    for _ in $(seq "${REPEAT:-1}"); do
      cp "$tmp/fresh.jsonl" "$journal"
      build=$dir start_daemon  # bash: `build` is $dir during the call only
      start=$(now)
      code=$(curl -s -o "${ANSWER_TO:-$tmp/answer.json}" -w '%{http_code}' -X "$method" -H 'Content-Type: application/json' \
        $([ "$method" = POST ] && echo --data-binary '{}') "http://127.0.0.1:$port/v1/code/sessions/s1/$path?book_root=$book")
      took=$((($(now) - start) / 1000000))
      [ "$code" = "$want" ] || { echo "$view answered $code" >&2; exit 1; }
      [ -z "$ms" ] || [ "$took" -lt "$ms" ] && ms=$took
      peak=$(peak_mib "$pid")
      [ "$peak" -gt "$mib" ] && mib=$peak
      stop_daemon
    done
    side=""
    [ -n "${BEFORE:-}" ] && { [ "$dir" = "$BEFORE" ] && side=" (before)" || side=" (after)"; }
    [ -n "${ANSWERS:-}" ] &&
      cp "$tmp/answer.json" "$ANSWERS/$method-$path-$mb-$shape$([ "$side" = " (before)" ] && echo -before).json"
    line+="; $method $path$side ${ms} ms ($(python3 -c "print(f'{$ms/max($jq_ms,1):.2f}')")x jq, peak ${mib} MiB)"
  done
  done
  echo "$line"
}

# The finished history with 331 commands queued at its end, and with one pending command at its end.
for queued in ${QUEUED-331 1}; do
  for mb in $sizes; do
    make_journal "$tmp/fresh.jsonl" "$mb" 0 "$queued"
    measure "$queued" "$queued queued"
  done
done

# The runtime turns, copied.
copies_list=${COPIES-16 32}
if [ -n "$copies_list" ]; then
  make_turns_base "$tmp/turns.jsonl"
  for copies in $copies_list; do
    make_turns_journal "$tmp/turns.jsonl" "$copies" "$tmp/fresh.jsonl"
    measure turns "40 runtime turns x $copies, 1 pending"
  done
fi
[ -n "${VIEWS_ONLY:-}" ] && exit 0

for finished in 0 1000; do
  make_journal "$journal" 0 "$finished" 331
  start_daemon
  turns=4
  times=()
  for t in $(seq "$turns"); do
    start=$(now)
    code=$(curl -s -o "$tmp/loop.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
      --data-binary '{"max_turns":1}' "http://127.0.0.1:$port/v1/code/sessions/s1/runtime-loop?book_root=$book")
    times+=($((($(now) - start) / 1000000)))
    [ "$code" = 202 ] || { echo "loop turn $t answered $code" >&2; exit 1; }
  done
  mib=$(peak_mib "$pid")
  stop_daemon
  warm=$(((times[1] + times[2] + times[3]) / 3))
  echo "runtime loop, $finished finished + 331 queued commands" \
    "($(python3 -c "print(f'{$(stat -c %s "$journal")/1e6:.1f}')") MB, answer $(python3 -c "print(f'{$(stat -c %s "$tmp/loop.json")/1e6:.1f}')") MB):" \
    "first turn ${times[0]} ms (with the journal's replay), then ${warm} ms per turn (mean of 3), peak ${mib} MiB"
done
