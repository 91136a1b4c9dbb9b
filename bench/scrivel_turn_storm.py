#!/usr/bin/env python3
"""The storm of bench/scrivel_turn_memory_bench.sh against one running daemon: every session's command (a
prompt of the given size) posted at once to /commands, then every session's runtime turn posted at once, the
model planner's request answered by a loopback fake provider with one `finish` call. Prints one line:

  <answered> <sessions> <peak KiB (VmHWM)> <idle KiB> <CPU seconds of the storm> <wall seconds> <provider bytes>

The daemon is killed (and the line says so with answered < sessions) when its resident set passes the cap,
so a build that holds dozens of copies cannot take the machine's memory.

Usage: scrivel_turn_storm.py BASE_URL PID BOOK SESSIONS PROMPT_BYTES CAP_MIB
"""
import json
import os
import signal
import sys
import threading
import time
import urllib.request

base, pid, book = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sessions, prompt_bytes, cap_mib = int(sys.argv[4]), int(float(sys.argv[5])), int(sys.argv[6])


def status_kib(key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(path, body, timeout=900):
    request = urllib.request.Request(base + path, data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            answer.read()
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code
    except Exception:  # noqa: BLE001 - a dropped connection (a killed daemon) is no answer
        return 0


def command(n):
    # The prompt: lines of ordinary text, as a pasted file would be.
    line = "The quick brown fox jumps over the lazy dog while line %d of the pasted log scrolls by.\n"
    text = []
    size = 0
    i = 0
    while size < prompt_bytes:
        piece = line % i
        text.append(piece)
        size += len(piece)
        i += 1
    return json.dumps({"protocol": "scrivel.v1", "session_id": "s%d" % n, "book_root": book, "command": "prompt",
                       "model": "fake/m", "packet": {"command_id": "c%d" % n},
                       "text": "".join(text)[:prompt_bytes]}).encode()


def all_at_once(make):
    results = [None] * sessions
    threads = [threading.Thread(target=lambda n=n: results.__setitem__(n, make(n))) for n in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


bodies = [command(n) for n in range(sessions)]
idle = status_kib("VmRSS")
killed = []


def watch():
    while not done.is_set():
        try:
            if status_kib("VmRSS") > cap_mib * 1024:
                killed.append(status_kib("VmHWM"))
                os.kill(pid, signal.SIGKILL)
                return
        except OSError:
            return
        time.sleep(0.05)


done = threading.Event()
threading.Thread(target=watch, daemon=True).start()
cpu0 = cpu_seconds()
wall0 = time.monotonic()
queued = all_at_once(lambda n: post("/v1/code/sessions/s%d/commands" % n, bodies[n]))
turns = all_at_once(lambda n: post("/v1/code/sessions/s%d/runtime-turn?book_root=%s" % (n, book), b"{}"))
wall = time.monotonic() - wall0
done.set()
if killed:
    print(0, sessions, killed[0], idle, 0, wall, 0)
    sys.exit(0)
answered = sum(1 for q, t in zip(queued, turns) if q == 202 and t in (200, 202))
print(answered, sessions, status_kib("VmHWM"), idle, cpu_seconds() - cpu0, wall, 0)
