#!/usr/bin/env python3
"""scripts/run-test-binaries on build folders of its own whose test binaries are small shell scripts: one
that starts nothing passes; one that leaves a `sleep 601` running in a session of its own fails the run with
exit status 1, the sleep named by its process id and command line and ended by the runner; so does one
whose left-over cleared its environment (`env -i`), one whose left-over dropped the run's entry of it, and
one whose left-over changed its title (perl's `$0`, as nginx and daemons do), which no look at
environments finds; one whose left `sleep 1` ends within the runner's grace period passes. Left-overs that
are hard to see are found whatever their pace, named and ended: a chain of processes each of which forks the
next and ends (every 5 ms, every 0.3 s, every 1.5 s; its pid changes while a look at /proc runs), and a
daemon that detaches 2.5 s after the binary ended, several runs over. A left process is named with the test
that started it, from the TARNWICK_TEST_NAME entry of its environment.

Usage: left_processes_test.py <source dir>
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import time

SOURCE = sys.argv[1]
RUNNER = os.path.join(SOURCE, "scripts", "run-test-binaries")


def leaving(command):
    """A test binary's script that leaves `command` running in a session of its own (its parent, the
    script, ends at once) and writes its process id to the file `pid` beside it."""
    return f'#!/bin/sh\nsetsid {command} </dev/null >/dev/null 2>&1 &\necho $! > "$(dirname "$0")/pid"\n'


def chain(pace, title):
    """A left-over that, every `pace` seconds, forks the next of its chain and ends, each titled `title`."""
    return leaving(f"perl -e '$0 = \"{title}\"; while (1) {{ select(undef, undef, undef, {pace}); "
                   "exit 0 if fork; }'")


# A detacher that leaves the binary's tree 2.5 s after the binary ended: its daemon, in a session of its own,
# is handed to the runner then.
LATE_DETACHER = ('#!/bin/sh\n(sleep 2.5; setsid sleep 605 </dev/null >/dev/null 2>&1 & echo $! > '
                 '"$(dirname "$0")/pid") </dev/null >/dev/null 2>&1 &\n')
NAMED_BY_ITS_TEST = leaving("env TARNWICK_TEST_NAME=Planted.LeavesASleep sleep 606")

CLEAN = "#!/bin/sh\nexit 0\n"
LEAVES_SHORT_SLEEP = '#!/bin/sh\nsleep 1 </dev/null >/dev/null 2>&1 &\necho $! > "$(dirname "$0")/pid"\n'


def runs(pid):
    """Whether process `pid` runs (it exists and is no zombie)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def titled(title):
    """The pids of the processes whose command line is `title` (killed, so that none outlives the test)."""
    pids = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if f.read().rstrip(b"\0") == title.encode() and runs(int(name)):
                    pids.append(int(name))
                    os.kill(int(name), 9)
        except (OSError, ValueError):
            continue
    return pids


def run_case(name, script, status, named):
    """The failures of one case: a build folder whose one test binary is `script`, run by the runner."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="left-processes-") as build:
        binary = os.path.join(build, "test_planted")
        with open(binary, "w", encoding="utf-8") as f:
            f.write(script)
        os.chmod(binary, 0o755)
        r = subprocess.run(["bash", RUNNER, build], capture_output=True, text=True, timeout=120)
        said = r.stdout + r.stderr
        pid = 0
        if os.path.exists(os.path.join(build, "pid")):
            with open(os.path.join(build, "pid"), encoding="utf-8") as f:
                pid = int(f.read().strip() or 0)
        if r.returncode != status:
            failures.append(f"{name}: exit status {r.returncode}, expected {status}:\n{said}")
        if named and named.startswith("left-chain-"):
            if f": {named}" not in said:
                failures.append(f"{name}: the output does not name '{named}':\n{said}")
            if titled(named):
                failures.append(f"{name}: {titled(named)} still run after the runner ended")
            return failures
        if named and f"{pid}: {named}" not in said:
            failures.append(f"{name}: the output does not name '{pid}: {named}':\n{said}")
        if not named and "still ran" in said:
            failures.append(f"{name}: the output names a left process:\n{said}")
        if pid > 0:
            # Ended by the runner (the kill reaches it at once; its reaping may take a moment).
            deadline = time.monotonic() + 10
            while runs(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if runs(pid):
                failures.append(f"{name}: process {pid} still runs after the runner ended")
                os.kill(pid, 9)
    return failures


def main():
    failures = []
    cases = [
        # (name, the test binary's script, exit status, what the output names the left process by)
        ("nothing left", CLEAN, 0, None),
        ("a sleep left", leaving("sleep 601"), 1, "sleep 601"),
        ("a sleep left with its environment cleared", leaving("env -i sleep 602"), 1, "sleep 602"),
        ("a sleep left without the run's entry", leaving("env -u TARNWICK_TEST_RUN sleep 603"), 1, "sleep 603"),
        ("a left-over that changed its title", leaving("perl -e '$0 = \"renamed-left-over\"; sleep 604'"), 1,
         "renamed-left-over"),
        ("a sleep that ends in the grace", LEAVES_SHORT_SLEEP, 0, None),
        ("a sleep named by its test", NAMED_BY_ITS_TEST, 1, "sleep 606 (started by Planted.LeavesASleep)"),
    ]
    for pace in ("0.005", "0.3", "1.5"):
        title = f"left-chain-{os.getpid()}-{pace}"
        cases.append((f"a fork-and-exit chain every {pace} s", chain(pace, title), 1, title))
    for run in range(3):
        cases.append((f"a daemon detached 2.5 s late, run {run}", LATE_DETACHER, 1, "sleep 605"))
    # The cases run at once, each with a runner and a build folder of its own: a runner finds only what
    # descends from it or carries its own marker.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
        for found in pool.map(lambda case: run_case(*case), cases):
            failures.extend(found)
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
