#!/usr/bin/env python3
"""Durable event stream figures on loopback.

- Wake-up latency: from the start of POST /v1/code/sessions/<id>/commands to the first byte of the answer of
  a stream client already waiting on the session (wait_ms 10000, poll_ms 25), over POSTS posts (default 100),
  p50 and p99; against `tail -F journal.jsonl` seeing the line the same POST appends (goal: p50 within 2x).
- Full read: GET stream (JSON lines, since 0) of a 10,000-event journal, against
  `jq -c .payload journal.jsonl` over the same file (goal: within 2x); the mean of COUNT runs (default 10).

Usage: bench/scrivel_stream_bench.py [build-dir]   (default build dir: build; tarnwick must be built)
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(src, "build"))
tarnwick = os.path.join(build, "tarnwick")
posts = int(os.environ.get("POSTS", "100"))
count = int(os.environ.get("COUNT", "10"))
tmp = tempfile.mkdtemp()
home, suite = os.path.join(tmp, "home"), os.path.join(tmp, "suite")
book = os.path.join(suite, "books", "b1")
product = os.path.join(suite, ".ostrane", "products", "tarnwick")
os.makedirs(home)
os.makedirs(book)
os.makedirs(product)
with open(os.path.join(product, "providers.json"), "w") as f:
    f.write('{"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k","models":[{"id":"m"}]}}}')
env = dict(os.environ, HOME=home)
env.pop("CI", None)
subprocess.run([tarnwick, "daemon", "--detach", "--port", "0", "--serve", suite], env=env, cwd=suite, check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
port = json.load(open(os.path.join(product, "daemon.json")))["port"]


def request(method, path, body=b""):
    """Sends one request; answers (seconds to the first byte of the answer, the whole answer)."""
    s = socket.create_connection(("127.0.0.1", port))
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" \
           "Connection: close\r\n\r\n" % (method, path, len(body))
    s.sendall(head.encode() + body)
    data = s.recv(65536)
    first = time.monotonic()
    chunks = [data]
    while data:
        data = s.recv(1 << 20)
        chunks.append(data)
    s.close()
    return first, b"".join(chunks)


def journal(session):
    return os.path.join(product, "scrivel", "sessions", session, "journal.jsonl")


def command(session, i):
    body = {"protocol": "scrivel.v1", "session_id": session, "book_root": book, "model": "fake/m",
            "packet": {"command_id": "c%d" % i}, "text": "Prompt %d" % i,
            "runtime_tool_calls": [{"tool": "read", "arguments": {"path": "a.txt"}}]}
    return json.dumps(body).encode()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


try:
    # Wake-up latency of a waiting stream client.
    request("POST", "/v1/code/sessions/w/commands", command("w", 0))
    stream_ms = []
    for i in range(1, posts + 1):
        since = sum(1 for _ in open(journal("w")))
        answer = {}

        def wait():
            answer["first"], answer["body"] = request(
                "GET", "/v1/code/sessions/w/stream?book_root=%s&since=%d&wait_ms=10000&poll_ms=25" % (book, since))

        t = threading.Thread(target=wait)
        t.start()
        time.sleep(0.05)
        started = time.monotonic()
        request("POST", "/v1/code/sessions/w/commands", command("w", i))
        t.join()
        assert b'"type":"event"' in answer["body"], answer["body"][:300]
        stream_ms.append((answer["first"] - started) * 1000)

    # The same with tail -F following the journal of another session.
    request("POST", "/v1/code/sessions/t/commands", command("t", 0))
    tail = subprocess.Popen(["tail", "-F", "-n", "0", journal("t")], stdout=subprocess.PIPE, bufsize=0)
    time.sleep(0.3)
    tail_ms = []
    for i in range(1, posts + 1):
        started = time.monotonic()
        threading.Thread(target=request, args=("POST", "/v1/code/sessions/t/commands", command("t", i))).start()
        line = tail.stdout.readline()
        tail_ms.append((time.monotonic() - started) * 1000)
        assert line
        # The same POST appends more than one line: take the rest before the next post.
        time.sleep(0.05)
        os.set_blocking(tail.stdout.fileno(), False)
        try:
            while tail.stdout.read():
                pass
        except (BlockingIOError, TypeError):
            pass
        os.set_blocking(tail.stdout.fileno(), True)
    tail.kill()
    print("wake-up latency over %d posts (ms): stream p50 %.2f p99 %.2f; tail -F p50 %.2f p99 %.2f"
          % (posts, percentile(stream_ms, 50), percentile(stream_ms, 99), percentile(tail_ms, 50),
             percentile(tail_ms, 99)))

    # A 10,000-event journal read whole.
    path = journal("big")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        for seq in range(1, 10001):
            payload = {"id": "tarnwick-big-c%d-tool.read-%d" % (seq, seq), "protocol": "scrivel.v1",
                       "session_id": "big", "command_id": "c%d" % seq, "lane": "tool", "kind": "tool.read",
                       "title": "Read a file", "status": "done", "detail": "Read src/file_%d.c" % seq,
                       "created_at": 1700000000000 + seq, "source": "tarnwick-native-scrivel"}
            f.write(json.dumps({"kind": "ostrane-conversation-journal-record",
                                "contract_id": "ostrane-conversation-journal.v1", "session_id": "big",
                                "sequence": seq, "record_id": "event:" + payload["id"], "record_kind": "event",
                                "command_id": payload["command_id"], "client_turn_id": "",
                                "recorded_at": payload["created_at"], "payload": payload},
                               separators=(",", ":")) + "\n")
    stream_s, jq_s = [], []
    for _ in range(count):
        started = time.monotonic()
        _, body = request("GET", "/v1/code/sessions/big/stream?book_root=%s" % book)
        stream_s.append(time.monotonic() - started)
        assert body.count(b"\n") > 10000
        started = time.monotonic()
        subprocess.run(["jq", "-c", ".payload", path], stdout=subprocess.DEVNULL, check=True)
        jq_s.append(time.monotonic() - started)
    print("10,000-event stream (ms, mean of %d): stream %.1f; jq -c .payload %.1f"
          % (count, statistics.mean(stream_s) * 1000, statistics.mean(jq_s) * 1000))
finally:
    try:
        request("POST", "/v1/shutdown")
    except OSError:
        pass
    shutil.rmtree(tmp, ignore_errors=True)
