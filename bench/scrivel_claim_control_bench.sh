#!/usr/bin/env bash
# Claim and control views on large session journals, on loopback: GET /v1/code/sessions/s1/runtime-claim and
# GET /v1/code/sessions/s1/runtime-control, and a claim (POST runtime-claim, which appends the claim
# receipt under the journal's lock), on a 25 MB and a 50 MB journal of finished commands (each command
# record, its claim receipt, an event, its completion receipt) with 331 commands queued at the end, and
# on the same history with one pending command at its end,
# against `jq -c . journal.jsonl > /dev/null` over the same file in the same run. Each view is asked of a
# daemon started for it alone, so its peak resident memory (VmHWM) is that view's: the first answer includes
# the journal's replay, as jq's run includes its parse. Then the runtime loop: POST runtime-loop with
# max_turns 1 with 331 queued commands (each queued command carries an
# explicit `finish` call, so no model is asked) on a journal of the 331 queued commands alone and on one with
# 1,000 finished commands before them: four turns each, the first (which replays the journal) and the mean
# of the other three.
# Usage: bench/scrivel_claim_control_bench.sh [build-dir]   (default: build; the tarnwick binary must be built)
# SIZES="6 25" picks the journal sizes in MB, QUEUED=1 one shape, VIEWS_ONLY=1 skips the runtime loop,
# VIEWS="POST:runtime-claim" the views asked, BEFORE=<a folder with another tarnwick> asks each view of it too, on
# the same journal in the same run (a side by side of two builds; "before" in the line), ANSWERS=<folder>
# keeps each view's answer there (<method>-<view>-<MB>-<queued>[-before].json), REPEAT=3 asks each view
# three times (a fresh daemon each) and reports the fastest time and the highest peak, ANSWER_TO=/dev/null
# drops the answers instead of writing them to a file (a 100 MB answer file makes the run wait for the disk).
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

# Two shapes of journal: the finished history with 331 commands queued at its end, and with one pending
# command at its end (QUEUED overrides the list).
for queued in ${QUEUED:-331 1}; do
for mb in $sizes; do
  make_journal "$tmp/fresh.jsonl" "$mb" 0 "$queued"
  cp "$tmp/fresh.jsonl" "$journal"
  bytes=$(stat -c %s "$journal")
  start=$(now)
  jq -c . "$journal" >/dev/null
  jq_ms=$((($(now) - start) / 1000000))
  line="$(python3 -c "print(f'{$bytes/1e6:.1f}')") MB journal ($(wc -l <"$journal") records, $queued queued): jq ${jq_ms} ms"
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
    label=""
    [ -n "${BEFORE:-}" ] && { [ "$dir" = "$BEFORE" ] && label=" (before)" || label=" (after)"; }
    [ -n "${ANSWERS:-}" ] &&
      cp "$tmp/answer.json" "$ANSWERS/$method-$path-$mb-$queued$([ "$label" = " (before)" ] && echo -before).json"
    line+="; $method $path$label ${ms} ms ($(python3 -c "print(f'{$ms/max($jq_ms,1):.2f}')")x jq, peak ${mib} MiB)"
  done
  done
  echo "$line"
done
done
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
