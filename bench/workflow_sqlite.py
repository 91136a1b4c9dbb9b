#!/usr/bin/env python3
"""The comparison for workflow_engine_bench: SQLite in WAL mode with synchronous=NORMAL storing the records a
three-step workflow run writes (the run's record at creation, start and finish, each step's record when it
starts and when it ends: nine saves per run, each its own transaction), as JSON texts of the job store's
size. Prints one line per size: the directory kind, the runs and the wall time.

A second line per size is the anchor at the job store's own guarantee: the 21 writes a run makes on disk (its
record, its steps' records, the job's checkpoint, the run events and the runs index), each its own WAL commit
under synchronous=NORMAL, and the run's last one under synchronous=FULL (a finished run survives a power
failure, as the store's barrier at a run's end makes it).

    python3 bench/workflow_sqlite.py DIR KIND RUNS...
"""
import json
import os
import sqlite3
import sys
import tempfile
import time


def run_record(i, status, now):
    return json.dumps({"id": f"run-{i}", "job_id": "job", "status": status, "trigger": "manual",
                       "created_at": now, "started_at": now, "finished_at": now if status == "Succeeded" else None,
                       "attempt": 1, "summary": None, "error": None, "metadata": {}}, separators=(",", ":"))


def step_record(i, step, status, now):
    return json.dumps({"id": f"run-{i}:{step}", "run_id": f"run-{i}", "step_id": step, "status": status,
                       "started_at": now, "finished_at": now if status == "Succeeded" else None,
                       "attempt": 1, "output": {"step": step}, "metrics": {}, "error": None},
                      separators=(",", ":"))


def open_store(path, *tables):
    """A database at `path` in WAL mode with synchronous=NORMAL, holding the runs and steps tables and the
    key-value `tables`; and its save, one statement in a transaction of its own."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE runs (id TEXT PRIMARY KEY, json TEXT NOT NULL)")
    db.execute("CREATE TABLE steps (run_id TEXT, step_id TEXT, json TEXT NOT NULL, PRIMARY KEY (run_id, step_id))")
    for table in tables:
        db.execute(f"CREATE TABLE {table} (key TEXT PRIMARY KEY, json TEXT NOT NULL)")

    def save(sql, args):
        db.execute("BEGIN")
        db.execute(sql, args)
        db.execute("COMMIT")

    return db, save


def execute(path, runs):
    db, save = open_store(path)
    now = 0
    for i in range(runs):
        for status in ("Pending", "Running"):
            now += 1
            save("INSERT OR REPLACE INTO runs VALUES (?, ?)", (f"run-{i}", run_record(i, status, now)))
        for step in ("collect", "analyse", "report"):
            for status in ("Running", "Succeeded"):
                now += 1
                save("INSERT OR REPLACE INTO steps VALUES (?, ?, ?)",
                     (f"run-{i}", step, step_record(i, step, status, now)))
        now += 1
        save("INSERT OR REPLACE INTO runs VALUES (?, ?)", (f"run-{i}", run_record(i, "Succeeded", now)))
    db.close()


def execute_21(path, runs):
    db, save = open_store(path, "other")
    now = 0
    for i in range(runs):
        writes = []
        for status in ("Pending", "Running"):
            writes.append(("INSERT OR REPLACE INTO runs VALUES (?, ?)", lambda st=status: (f"run-{i}", run_record(i, st, now))))
            writes.append(("INSERT OR REPLACE INTO other VALUES (?, ?)", lambda st=status: (f"checkpoint-{st}", run_record(i, st, now))))
            writes.append(("INSERT OR REPLACE INTO other VALUES (?, ?)", lambda st=status: (f"event-{i}-{st}", run_record(i, st, now))))
        for step in ("collect", "analyse", "report"):
            for status in ("Running", "Succeeded"):
                writes.append(("INSERT OR REPLACE INTO steps VALUES (?, ?, ?)",
                               lambda sp=step, st=status: (f"run-{i}", sp, step_record(i, sp, st, now))))
                writes.append(("INSERT OR REPLACE INTO other VALUES (?, ?)",
                               lambda sp=step, st=status: (f"event-{i}-{sp}-{st}", step_record(i, sp, st, now))))
        writes.append(("INSERT OR REPLACE INTO other VALUES (?, ?)", lambda: ("index", run_record(i, "Succeeded", now))))
        writes.append(("INSERT OR REPLACE INTO other VALUES (?, ?)", lambda: ("checkpoint", run_record(i, "Succeeded", now))))
        writes.append(("INSERT OR REPLACE INTO runs VALUES (?, ?)", lambda: (f"run-{i}", run_record(i, "Succeeded", now))))
        assert len(writes) == 21
        for n, (sql, args) in enumerate(writes):
            now += 1
            if n == len(writes) - 1:
                db.execute("PRAGMA synchronous=FULL")
            save(sql, args())
        db.execute("PRAGMA synchronous=NORMAL")
    db.close()


def timed(name, execute_runs, parent, kind, runs):
    """Prints the wall time of `runs` runs stored by `execute_runs` in a fresh database below `parent`."""
    with tempfile.TemporaryDirectory(dir=parent) as d:
        start = time.perf_counter()
        execute_runs(os.path.join(d, "store.db"), runs)
        elapsed = time.perf_counter() - start
    print(f"{name}/{kind}/{runs}\t{elapsed * 1000:.0f} ms\t{elapsed / runs * 1e6:.0f} us/run")


def main():
    parent, kind = sys.argv[1], sys.argv[2]
    for runs in map(int, sys.argv[3:]):
        timed("sqlite_wal_normal", execute, parent, kind, runs)
        timed("sqlite_wal_21_full_last", execute_21, parent, kind, runs)


if __name__ == "__main__":
    main()
