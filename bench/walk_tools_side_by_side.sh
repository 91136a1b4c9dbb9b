#!/usr/bin/env bash
# The CPU time of an exec whose one tool call is a search_files or a list_files over a small folder (10 and
# 100 files, a git repository with a .gitignore), and with TREE=<a git work tree> a search over that tree
# too, side by side for each build named: what a walk costs with its hand-offs to the worker pool, the
# process's start and end included (exec's agent has no glob_files; its walk is search_files'). A loopback fake model (python)
# answers the first request with the tool call and the second with a text. In each of ROUNDS (20) rounds the
# builds take turns run by run, so a change of the machine's load meets them alike; per build and case: the
# mean user+system CPU (perf stat's task-clock where perf runs, else /usr/bin/time's) and the voluntary
# context switches of a run, its wall time and the tool call's (from the run's log, PreToolCall to
# PostToolCall, in whole milliseconds), and with a build labelled `before`, the ratio of every other build's
# CPU and times to it.
#
# Usage: bench/walk_tools_side_by_side.sh [label=tarnwick-binary ...]   (default: this=build/tarnwick)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-20}
[ $# -gt 0 ] || set -- "this=$src/build/tarnwick"

tmp=$(mktemp -d)
model_pid=""
cleanup() {
  [ -z "$model_pid" ] || kill "$model_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cat >"$tmp/model.py" <<'EOF'
import http.server, json, os, sys
tool = json.loads(os.environ["BENCH_TOOL_CALL"])
def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta}
    if finish: choice["finish_reason"] = finish
    return "data: " + json.dumps({"id": "s", "created": 1, "model": "m", "choices": [choice]}) + "\n\n"
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if any(m.get("role") == "tool" for m in body.get("messages", [])):
            parts = [chunk({"content": "Done."}), chunk({}, "stop")]
        else:
            call = {"index": 0, "id": "call_1", "type": "function",
                    "function": {"name": tool["name"], "arguments": json.dumps(tool["arguments"])}}
            parts = [chunk({"tool_calls": [call]}), chunk({}, "tool_calls")]
        data = ("".join(parts) + "data: [DONE]\n\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF

export HOME="$tmp/home" GIT_CONFIG_NOSYSTEM=1
unset CI OPENAI_API_KEY OPENROUTER_API_KEY TARNWICK_STALL_REPORTS
mkdir -p "$HOME/.ostrane/products/tarnwick"

# A git repository of <n> files of 40 lines in 5 folders, one in ten holding "needle".
project() {
  local dir=$tmp/p$1
  mkdir -p "$dir"
  git -C "$dir" init -q
  printf '*.tmp\nbuild/\n' >"$dir/.gitignore"
  for i in $(seq "$1"); do
    mkdir -p "$dir/d$((i % 5))"
    for l in $(seq 40); do
      if [ $((i % 10)) -eq 0 ] && [ "$l" -eq 20 ]; then echo "call needle($i);"; else echo "int line_$l = $i;"; fi
    done >"$dir/d$((i % 5))/f$i.c"
  done
  echo "$dir"
}

# The milliseconds from the tool call's start to its end in exec's log `$1`.
tool_ms() {
  python3 - "$1" <<'PY'
import json, sys
pre = post = None
for line in open(sys.argv[1]):
    record = json.loads(line)
    event = record.get("event")
    name = event.get("desc", {}).get("msg") if isinstance(event, dict) else None
    if name == "PreToolCall" and pre is None:
        pre = record["time"]
    if name == "PostToolCall":
        post = record["time"]
print(post - pre if pre is not None and post is not None else 0)
PY
}

# perf's task-clock (ms) and context switches of one run, or /usr/bin/time's user+sys and voluntary switches,
# and the run's wall time (ms).
measure() {
  local start end
  start=$(date +%s%N)
  measure_cpu "$@" >"$tmp/cpu.txt"
  end=$(date +%s%N)
  printf '%s %.3f\n' "$(cat "$tmp/cpu.txt")" "$(echo "($end - $start) / 1000000" | bc -l)"
}
measure_cpu() {
  if perf stat -x, -e task-clock,context-switches -o "$tmp/perf.txt" true 2>/dev/null; then
    perf stat -x, -e task-clock,context-switches -o "$tmp/perf.txt" "$@" >"$tmp/run.txt" 2>&1 || {
      echo "- -"
      return 0
    }
    awk -F, '/task-clock/{t=$1} /context-switches/{c=$1} END{printf "%.3f %d\n", t, c}' "$tmp/perf.txt"
  else
    /usr/bin/time -f '%U %S %w' -o "$tmp/time.txt" "$@" >"$tmp/run.txt" 2>&1 || {
      echo "- -"
      return 0
    }
    awk '{printf "%.3f %d\n", ($1 + $2) * 1000, $3}' "$tmp/time.txt"
  fi
}

declare -A cpu switches wall tool
for files in 10 100 ${TREE:+tree}; do
  if [ "$files" = tree ]; then
    dir=$tmp/tree
    git clone -q --no-hardlinks "$TREE" "$dir"
  else
    dir=$(project "$files")
  fi
  echo go >"$dir/prompt.txt"
  tools="search list"
  [ "$files" != tree ] || tools=search
  for tool in $tools; do
    if [ "$tool" = search ]; then
      call='{"name":"search_files","arguments":{"path":".","regex":"needle","kind":"regex"}}'
    else
      call='{"name":"list_files","arguments":{"path":"."}}'
    fi
    [ -z "$model_pid" ] || kill "$model_pid" 2>/dev/null || true
    : >"$tmp/port"
    BENCH_TOOL_CALL=$call python3 "$tmp/model.py" >"$tmp/port" &
    model_pid=$!
    for _ in $(seq 1200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
    port=$(cat "$tmp/port")
    [ -n "$port" ] || { echo "the fake model did not start" >&2; exit 1; }
    printf '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:%s/v1","apiKey":"k","models":[{"id":"m"}]}}}' \
      "$port" >"$HOME/.ostrane/products/tarnwick/providers.json"
    key="$tool-$files"
    for build in "$@"; do cpu[$build/$key]=0; switches[$build/$key]=0; wall[$build/$key]=0; tool[$build/$key]=0; done
    for _ in $(seq "$rounds"); do
      for build in "$@"; do
        bin=${build#*=}
        label=${build%%=*}
        rm -f "$dir/logs.jsonl"  # exec's log of the run, which it will not write over
        read -r ms cs wms < <(cd "$dir" && measure "$bin" exec --model fake/m --prompt-file prompt.txt)
        if [ "$cs" = - ]; then
          echo "$label: exec failed in $dir:" >&2
          tail -5 "$tmp/run.txt" >&2
          exit 1
        fi
        cpu[$build/$key]=$(echo "${cpu[$build/$key]} + $ms" | bc -l)
        switches[$build/$key]=$((switches[$build/$key] + cs))
        wall[$build/$key]=$(echo "${wall[$build/$key]} + $wms" | bc -l)
        tool[$build/$key]=$((tool[$build/$key] + $(tool_ms "$dir/logs.jsonl")))
      done
    done
    for build in "$@"; do
      label=${build%%=*}
      mean=$(echo "${cpu[$build/$key]} / $rounds" | bc -l)
      line=$(printf '%-12s %-8s cpu %7.2f ms  switches %6.1f  wall %7.2f ms  tool call %6.2f ms' "$key" "$label" \
        "$mean" "$(echo "${switches[$build/$key]} / $rounds" | bc -l)" "$(echo "${wall[$build/$key]} / $rounds" | bc -l)" \
        "$(echo "${tool[$build/$key]} / $rounds" | bc -l)")
      for other in "$@"; do
        if [ "${other%%=*}" = before ] && [ "$other" != "$build" ]; then
          line+=$(printf '  x%.3f of before (wall x%.3f, tool call x%.3f)' \
            "$(echo "${cpu[$build/$key]} / ${cpu[$other/$key]}" | bc -l)" \
            "$(echo "${wall[$build/$key]} / ${wall[$other/$key]}" | bc -l)" \
            "$(echo "${tool[$build/$key]} / (${tool[$other/$key]} + (${tool[$other/$key]} == 0))" | bc -l)")
        fi
      done
      echo "$line"
    done
  done
done
