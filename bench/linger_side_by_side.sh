#!/usr/bin/env bash
# The lingering close's cost side by side in one run: builds of tarnwick given as NAME=TARNWICK pairs (the
# first is the anchor the others are compared with), each serving as the task server (`server --serve`).
# A client writes a request with a 32 MiB body to a route the server refuses before it reads the body (404),
# the whole body before it reads the answer, as most clients do; the server answers, shuts its side and
# drops what comes until the client closes (the lingering close). Per build:
#   - the server's CPU for one such upload (perf stat's task-clock over UPLOADS uploads, divided), taken in
#     turn with the other builds for ROUNDS rounds so that the machine's load falls on all of them alike;
#   - with strace installed, the server's system calls for one upload, in all and the timer settings
#     (timerfd_settime) among them, for CALL_ROUNDS rounds in turn (how many reads a body takes varies with
#     how the client's writes arrive, so the medians are compared).
# Prints one table: build | CPU ms per upload | ratio | calls | ratio | timerfd_settime (medians).
# Usage: bench/linger_side_by_side.sh anchor=/path/to/old/tarnwick new=build/tarnwick [more=...]
#   ROUNDS=8, UPLOADS=4, CALL_ROUNDS=3, SIZE_MIB=32.
set -euo pipefail
rounds=${ROUNDS:-8}
uploads=${UPLOADS:-4}
call_rounds=${CALL_ROUNDS:-3}
size=$((${SIZE_MIB:-32} << 20))
names=()
declare -A bin port pid
for arg in "$@"; do
  names+=("${arg%%=*}")
  bin[${arg%%=*}]=$(realpath "${arg#*=}")
done
[ ${#names[@]} -ge 2 ] || {
  echo "usage: $0 anchor=TARNWICK new=TARNWICK [more=TARNWICK...]" >&2
  exit 2
}
command -v perf >/dev/null || {
  echo "perf is required" >&2
  exit 1
}
# The temporary folder and the servers started into `pids`, removed and ended on exit.
# shellcheck source=bench/bench_lib.sh
. "$(dirname "$0")/bench_lib.sh"

wait_port() { # file -> the port the task server listens on
  for _ in $(seq 400); do
    if grep -qo 'Listening on port [0-9]*' "$1" 2>/dev/null; then
      grep -o 'Listening on port [0-9]*' "$1" | head -1 | grep -o '[0-9]*$'
      return
    fi
    sleep 0.05
  done
  echo "no port in $1" >&2
  cat "$1" >&2
  exit 1
}

cat >"$tmp/client.py" <<'EOF'
import socket, sys
port, size, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
head = (f"POST /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Content-Length: {size}\r\n\r\n").encode()
piece = b" " * (1 << 20)
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    left = size
    while left > 0:
        n = min(left, len(piece))
        s.sendall(piece[:n])
        left -= n
    answer = b""
    while True:
        got = s.recv(65536)
        if not got:
            break
        answer += got
    s.close()
    if not answer.startswith(b"HTTP/1.1 404"):
        sys.exit("unexpected answer: " + answer[:80].decode(errors="replace"))
EOF

for n in "${names[@]}"; do
  mkdir -p "$tmp/$n/home/.ostrane/products/tarnwick" "$tmp/$n/served"
  echo '<p>served</p>' >"$tmp/$n/served/index.html"
  # A provider nobody answers: the refused route never calls the model.
  echo '{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-bench","models":[{"id":"m"}]}}}' \
    >"$tmp/$n/home/.ostrane/products/tarnwick/providers.json"
  (cd "$tmp/$n/served" && exec env -u CI -u TARNWICK_SERVER_TOKEN HOME="$tmp/$n/home" "${bin[$n]}" server \
    -m fake/m -p 0 --serve "$tmp/$n/served" >"$tmp/$n/server.out" 2>&1) &
  pids+=($!)
  pid[$n]=$!
  port[$n]=$(wait_port "$tmp/$n/server.out")
  python3 "$tmp/client.py" "${port[$n]}" "$size" 1 # warm up
done

cpu_round() { # name -> CPU milliseconds per upload
  # Counted for the server while the client runs (and a moment after: the last connection ends once the
  # server has read the client's end).
  # shellcheck disable=SC2016 # the client's arguments are the inner shell's own
  perf stat -x, -e task-clock -p "${pid[$1]}" -o "$tmp/perf" -- \
    sh -c 'python3 "$1" "$2" "$3" "$4" && sleep 0.2' sh "$tmp/client.py" "${port[$1]}" "$size" "$uploads"
  awk -F, -v u="$uploads" '$3 == "task-clock" {printf "%.3f\n", $1 / u}' "$tmp/perf"
}

traced() { # pid -> true once a tracer is attached to it
  for _ in $(seq 200); do
    [ "$(awk '/^TracerPid:/ {print $2}' "/proc/$1/status")" != 0 ] && return 0
    sleep 0.05
  done
  return 1
}

calls() { # name -> "all timerfd_settime": the system calls of one upload
  if ! command -v strace >/dev/null; then
    echo "nan nan"
    return
  fi
  strace -c -f -p "${pid[$1]}" -o "$tmp/strace" 2>/dev/null &
  local strace_pid=$!
  traced "${pid[$1]}"
  sleep 0.2 # the other threads
  python3 "$tmp/client.py" "${port[$1]}" "$size" 1
  sleep 0.3
  # SIGTERM (a job started in the background ignores SIGINT): strace detaches and writes its counts.
  kill -TERM "$strace_pid"
  wait "$strace_pid" || true
  awk '$NF == "total" {total = $4} $NF == "timerfd_settime" {t = $4} END {print total + 0, t + 0}' \
    "$tmp/strace"
}

: >"$tmp/cpu"
for _ in $(seq "$rounds"); do
  for n in "${names[@]}"; do echo "$n $(cpu_round "$n")" >>"$tmp/cpu"; done
done
: >"$tmp/calls"
for _ in $(seq "$call_rounds"); do
  for n in "${names[@]}"; do echo "$n $(calls "$n")" >>"$tmp/calls"; done
done

python3 - "$tmp/cpu" "$tmp/calls" "$((size >> 20))" "${names[@]}" <<'EOF'
import statistics, sys
cpu_path, calls_path, mib, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
cpu = {}
for line in open(cpu_path):
    name, ms = line.split()
    cpu.setdefault(name, []).append(float(ms))
samples = {}
for line in open(calls_path):
    name, total, timers = line.split()
    samples.setdefault(name, []).append((float(total), float(timers)))
calls = {n: (statistics.median(t for t, _ in v), statistics.median(s for _, s in v)) for n, v in samples.items()}
anchor = names[0]
print(f"one refused {mib} MiB upload, the task server's lingering close (medians: CPU of {len(cpu[anchor])} "
      f"rounds, calls of {len(samples[anchor])})")
print(f"{'build':<10} {'CPU ms':>8} {'ratio':>6} {'calls':>7} {'ratio':>6} {'timerfd_settime':>16}")
for n in names:
    med = statistics.median(cpu[n])
    total, timers = calls[n]
    print(f"{n:<10} {med:8.2f} {med / statistics.median(cpu[anchor]):6.2f} {total:7.0f} "
          f"{total / calls[anchor][0]:6.2f} {timers:16.0f}")
EOF
