#!/usr/bin/env bash
# The claim path on a book with many live claims, two builds side by side in one run: a session journal of
# CLAIMS (default 5,000) commands, each claimed by another live process, a holder that keeps a write lock
# on its liveness file in the book (scrivel/live) and on its lock file in the home's claimant folder. Each
# POST runtime-claim then judges every one of those claims alive, and claims nothing. For each build, ROUNDS
# (default 5) daemons in turn, the two builds alternating, each answering one POST first (the journal's
# replay) and then POSTS (default 20) more, timed; the fastest round's mean of each build, and their ratio.
# Usage: BEFORE=<build folder of the other tarnwick> bench/scrivel_live_claims_bench.sh [build-dir]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
before=$(cd "${BEFORE:?BEFORE=<build folder of the tarnwick to compare with>}" && pwd)
claims=${CLAIMS:-5000}
rounds=${ROUNDS:-5}
posts=${POSTS:-20}
# shellcheck source=bench/daemon_lib.sh
. "$src/bench/daemon_lib.sh"
journal="$product/scrivel/sessions/s1/journal.jsonl"
live="$product/scrivel/live"
claimants="$tmp/home/.ostrane/products/tarnwick/scrivel/claimants"
mkdir -p "$(dirname "$journal")" "$live" "$claimants"
chmod 0700 "$tmp/home/.ostrane" "$tmp/home/.ostrane/products" "$tmp/home/.ostrane/products/tarnwick" \
  "$tmp/home/.ostrane/products/tarnwick/scrivel" "$claimants"
echo '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k","models":[{"id":"m"}]}}}' \
  >"$product/providers.json"
liveness=0123456789abcdef01234567.live
lock=holder-0123456789abcdef.lock

# The holder: a write lock on both files for as long as the run lasts; it says "held" once it holds them.
mkfifo "$tmp/ready"
python3 - "$live/$liveness" "$claimants/$lock" >"$tmp/ready" <<'EOF' &
import fcntl, os, sys, time
files = []
for path in sys.argv[1:]:
    f = open(path, "a+")
    os.chmod(path, 0o644 if path.endswith(".live") else 0o600)
    fcntl.lockf(f, fcntl.LOCK_EX)
    files.append(f)
print("held", flush=True)
time.sleep(3600)
EOF
holder=$!
trap 'kill $holder 2>/dev/null || true; cleanup' EXIT
read -r _ <"$tmp/ready"
start_time=$(awk '{print $22}' "/proc/$holder/stat")

python3 - "$tmp/fresh.jsonl" "$claims" "$book" "$holder" "$start_time" "$lock" "$liveness" <<'EOF'
import json, sys
out_path, claims, book, pid, start, lock, liveness = sys.argv[1], int(sys.argv[2]), *sys.argv[3:]
claimant = {"pid": int(pid), "start_time": int(start), "lock": lock, "liveness": liveness}
seq = 0
with open(out_path, "w") as out:
    def rec(kind, record_id, cid, at, payload):
        global seq
        seq += 1
        out.write(json.dumps({"kind": "ostrane-conversation-journal-record",
                              "contract_id": "ostrane-conversation-journal.v1", "session_id": "s1",
                              "sequence": seq, "record_id": record_id, "record_kind": kind, "command_id": cid,
                              "client_turn_id": "", "recorded_at": at, "payload": payload},
                             separators=(",", ":")) + "\n")
    at = 1700000000000
    for n in range(1, claims + 1):
        cid, at = f"live-{n}", at + 10
        cmd = {"protocol": "scrivel.v1", "session_id": "s1", "book_root": book, "command": "prompt",
               "message": f"Revise chapter {n}.", "packet": {"command_id": cid}}
        entry = {"kind": "scrivel-command", "protocol": "scrivel.v1", "session_id": "s1", "command_id": cid,
                 "created_at": at, "web_search": False, "planner_mode": "", "command": cmd}
        rec("command", "command:" + cid, cid, at, entry)
        claim_id = f"tarnwick-s1-{cid}-{at}"
        receipt = {"kind": "scrivel.runtime-receipt", "protocol": "scrivel.v1", "owner": "tarnwick",
                   "session_id": "s1", "book_root": book, "command_id": cid, "status": "runtime-claimed",
                   "runtime_mode": "tarnwick-native-runtime-claim", "claim_id": claim_id,
                   "consumer_id": "other-daemon", "command": cmd, "command_entry": entry,
                   "claimed_at": at + 1, "claimant": claimant}
        rec("runtime-receipt", f"runtime-receipt:{cid}:runtime-claimed:{claim_id}", cid, at + 1, receipt)
EOF

claim() {
  local code
  code=$(curl -s -o "$tmp/answer.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary '{}' "http://127.0.0.1:$port/v1/code/sessions/s1/runtime-claim?book_root=$book")
  [ "$code" = 202 ] || { echo "runtime-claim answered $code: $(head -c 300 "$tmp/answer.json")" >&2; exit 1; }
}

# round <build folder>: the mean milliseconds of one POST, on a fresh copy of the journal.
round() {
  local begin
  cp "$tmp/fresh.jsonl" "$journal"
  build=$1 start_daemon
  claim
  python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert d['claimed_count']==0, d['claimed_count']" \
    "$tmp/answer.json"
  begin=$(now)
  for _ in $(seq "$posts"); do claim; done
  python3 -c "print(f'{($(now) - $begin) / 1e6 / $posts:.2f}')"
  stop_daemon
}

best_before="" best_after=""
for r in $(seq "$rounds"); do
  b=$(round "$before")
  a=$(round "$build")
  echo "round $r: before $b ms, after $a ms a POST"
  best_before=$(python3 -c "print(min(float(x) for x in '$b ${best_before}'.split()))")
  best_after=$(python3 -c "print(min(float(x) for x in '$a ${best_after}'.split()))")
done
echo "POST runtime-claim, $claims live claims of another process: before $best_before ms, after $best_after ms" \
  "(ratio $(python3 -c "print(f'{$best_after / $best_before:.3f}')"))"
