#!/usr/bin/env python3
"""scripts/run-test-binaries on build folders of its own whose test binaries are small shell scripts: one
that starts nothing passes; one that leaves a `sleep 601` running in a session of its own fails the run with
exit status 1, the sleep named by its process id and command line and ended by the runner; one whose left
`sleep 1` ends within the runner's grace period passes.

Usage: left_processes_test.py <source dir>
"""

import os
import subprocess
import sys
import tempfile
import time

SOURCE = sys.argv[1]
RUNNER = os.path.join(SOURCE, "scripts", "run-test-binaries")

CLEAN = "#!/bin/sh\nexit 0\n"
# The process id of what the script leaves goes to the file `pid` beside it.
LEAVES_SLEEP = '#!/bin/sh\nsetsid sleep 601 </dev/null >/dev/null 2>&1 &\necho $! > "$(dirname "$0")/pid"\n'
LEAVES_SHORT_SLEEP = '#!/bin/sh\nsleep 1 </dev/null >/dev/null 2>&1 &\necho $! > "$(dirname "$0")/pid"\n'


def runs(pid):
    """Whether process `pid` runs (it exists and is no zombie)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    failures = []
    cases = [
        # (name, the test binary's script, exit status, whether the output names the left process)
        ("nothing left", CLEAN, 0, False),
        ("a sleep left", LEAVES_SLEEP, 1, True),
        ("a sleep that ends in the grace", LEAVES_SHORT_SLEEP, 0, False),
    ]
    for name, script, status, named in cases:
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
            if named and f"{pid}: sleep 601" not in said:
                failures.append(f"{name}: the output does not name '{pid}: sleep 601':\n{said}")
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
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
