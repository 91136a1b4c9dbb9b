#!/usr/bin/env python3
"""What the worker pool's hand-offs cost a whole `tarnwick exec`, side by side for several builds in one run:
an exec whose model calls a tool 20 times (21 model requests: every call's file read, log line and request
body go through the pool) and an exec of a one-turn text prompt, against the loopback fake provider of
bench/process_bench.py. The builds take turns run by run, so a change of the machine's load meets them all
alike. Per build and case: the median wall time, the median CPU time (user + system of the exec, from
wait4), the median context switches (voluntary + involuntary), and each as a ratio to the first build named.

Usage: bench/pool_handoff_side_by_side.py [--runs N] [--cpus LIST] label=binary [label=binary ...]
  --cpus pins every exec (and so its workers) to those CPUs, e.g. `--cpus 3-6`.
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import process_bench as pb  # noqa: E402


def one_run(argv, env, cwd, cpus):
    pid = os.fork()
    if pid == 0:
        try:
            if cpus:
                os.sched_setaffinity(0, cpus)
            os.chdir(cwd)
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.dup2(fd, 2)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)
    start = pb.time.perf_counter()
    _, status, usage = os.wait4(pid, 0)
    wall = (pb.time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed with %d" % (" ".join(argv), os.waitstatus_to_exitcode(status)))
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_nvcsw + usage.ru_nivcsw


def parse_cpus(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--cpus")
    a = ap.parse_args()
    builds = [(b.split("=", 1)[0], os.path.abspath(b.split("=", 1)[1])) for b in a.builds]
    cpus = parse_cpus(a.cpus) if a.cpus else None
    fake = pb.Fake()
    try:
        print("load %.2f %.2f %.2f; %d runs a build and case, in turns" % (os.getloadavg() + (a.runs,)))
        for tool_calls in (20, 0):
            fake.tool_calls = tool_calls
            name = "%d tool calls" % tool_calls if tool_calls else "one text turn"
            envs = {label: pb.Env(fake) for label, _ in builds}
            figures = {label: [] for label, _ in builds}
            try:
                for label, binary in builds:  # warm the caches
                    one_run(envs[label].exec_argv(binary), envs[label].env, envs[label].work, cpus)
                for _ in range(a.runs):
                    for label, binary in builds:
                        e = envs[label]
                        figures[label].append(one_run(e.exec_argv(binary), e.env, e.work, cpus))
            finally:
                for e in envs.values():
                    e.close()
            print("exec, %s:" % name)
            first = None
            for label, _ in builds:
                wall, cpu, switches = (statistics.median(f[k] for f in figures[label]) for k in range(3))
                line = "  %-10s wall %7.2f ms  CPU %7.2f ms  switches %6.0f" % (label, wall, cpu, switches)
                if first is None:
                    first = (wall, cpu, switches)
                else:
                    line += "   against %s: wall %.3fx  CPU %.3fx  switches %+.0f" % (
                        builds[0][0], wall / first[0], cpu / first[1], switches - first[2])
                print(line, flush=True)
    finally:
        fake.stop()


if __name__ == "__main__":
    main()
