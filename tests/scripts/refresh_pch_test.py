#!/usr/bin/env python3
"""scripts/build (which runs scripts/refresh-pch first) on a small project whose precompiled header is made
and used as ours is (cmake/pch.cmake): one target precompiles a header from an -isystem folder, the unit of
another includes that header and uses the precompiled one. Each case changes what the header was built from
as a package update does, then checks what the next build does.

The failure guarded against, as it happened after a point release of the C library's headers: a header the
precompiled header was made from is replaced by one of another size that keeps its older modification time,
so Ninja rebuilds only the unit, and the compiler refuses it ("has been modified since the precompiled header
... was built: size changed"), build after build. The compiler compares the size it recorded for a header
only when a unit includes it, hence the unit includes the header.

Usage: refresh_pch_test.py <source dir> <c++ compiler> <cmake>
"""

import json
import os
import signal
import stat
import subprocess
import sys
import tempfile

SOURCE, COMPILER, CMAKE = sys.argv[1:4]
STALE = "has been modified since the precompiled header"

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(probe CXX)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
include({source}/cmake/pch.cmake)
add_library(probe_pch STATIC empty.cpp)
target_include_directories(probe_pch SYSTEM PRIVATE ${{CMAKE_SOURCE_DIR}}/sys)
tw_precompile(probe_pch <probe.h>)
add_executable(unit unit.cpp)
target_include_directories(unit SYSTEM PRIVATE ${{CMAKE_SOURCE_DIR}}/sys)
tw_reuse_pch(unit probe_pch)
add_executable(bare bare.cpp)
tw_reuse_pch(bare probe_pch)
"""


def replace(path, text, mtime_ns=None):
    """Replaces the file as a package does (a new file renamed over it), with its mode and, when given, that
    modification time."""
    tmp = path + ".new"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    if os.path.exists(path):
        os.chmod(tmp, stat.S_IMODE(os.stat(path).st_mode))
    if mtime_ns is not None:
        os.utime(tmp, ns=(mtime_ns, mtime_ns))
    os.replace(tmp, path)


def environment(root, **extra):
    # ccache (which the project uses as ours does, when it is installed) keeps its results in the project.
    env = dict(os.environ, JOBS="2", CCACHE_DIR=os.path.join(root, "ccache"), **extra)
    env.pop("CI", None)
    return env


class Project:
    def __init__(self, root):
        self.root, self.build = root, os.path.join(root, "b")
        os.makedirs(os.path.join(root, "sys"))
        self.header = os.path.join(root, "sys", "probe.h")
        # The compiler is called through a wrapper of the project's own, which a case can replace.
        self.compiler = os.path.join(root, "c++")
        replace(self.compiler, f'#!/bin/sh\nexec {COMPILER} "$@"\n')
        os.chmod(self.compiler, 0o755)
        self.write_header(1)
        replace(os.path.join(root, "empty.cpp"), "")
        self.edit_unit(1)
        # A unit that has the header only through the precompiled one: after a change of the header it is
        # compiled again only because the precompiled header was, and ccache must not answer with the
        # object it keeps from the old header.
        replace(os.path.join(root, "bare.cpp"), "int main() { return probe(); }\n")
        replace(os.path.join(root, "CMakeLists.txt"), PROJECT.format(source=SOURCE))
        configured = subprocess.run([CMAKE, "-S", root, "-B", self.build, "-G", "Ninja",
                                     f"-DCMAKE_CXX_COMPILER={self.compiler}"], capture_output=True, text=True,
                                    env=environment(root))
        assert configured.returncode == 0, configured.stdout + configured.stderr
        self.pch = os.path.join(self.build, "CMakeFiles", "probe_pch.dir", "cmake_pch.hxx.pch")

    def write_header(self, value, mtime_ns=None):
        # Each value is written with a line of its own length, so the sizes differ.
        replace(self.header, f"#pragma once\n// {'x' * value}\ninline int probe() {{ return {value}; }}\n",
                mtime_ns)

    def edit_unit(self, factor):
        """An edit of the unit that includes the header, so that the next build compiles it again."""
        replace(os.path.join(self.root, "unit.cpp"),
                f"#include <probe.h>\nint main() {{ return probe() * {factor}; }}\n")

    def plain_build(self):
        return subprocess.run([CMAKE, "--build", self.build], capture_output=True, text=True,
                              env=environment(self.root))

    def scripts_build(self):
        # Bounded: a guard that blocks on a record would hang every build after it. The build of this small
        # project takes seconds; the bound leaves room for a loaded machine.
        # In a session of its own, so that a hung build ends with every process it started.
        command = ["bash", os.path.join(SOURCE, "scripts", "build")]
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=environment(self.root, BUILD_DIR=self.build), start_new_session=True) as build:
            try:
                out, err = build.communicate(timeout=600)
                return subprocess.CompletedProcess(command, build.returncode, out, err)
            except subprocess.TimeoutExpired:
                os.killpg(build.pid, signal.SIGKILL)
                out, err = build.communicate()
                return subprocess.CompletedProcess(command, -1, out, err + "\nhung")

    def answers(self):
        return tuple(subprocess.run([os.path.join(self.build, name)]).returncode for name in ("unit", "bare"))


# What a package update does between two builds, and what must follow.
def header_replaced(p):
    p.write_header(2, os.stat(p.header).st_mtime_ns)
    p.edit_unit(3)


def compiler_replaced(p):
    with open(p.compiler, encoding="utf-8") as f:
        text = f.read()
    replace(p.compiler, text, os.stat(p.compiler).st_mtime_ns)
    p.edit_unit(3)


def record_unreadable(p):
    replace(p.pch + ".inputs", "{")


def record_fifo(p):
    """The record replaced by a FIFO nobody writes: opening it to read would wait for a writer for ever."""
    os.remove(p.pch + ".inputs")
    os.mkfifo(p.pch + ".inputs")


def nothing(p):
    pass


# name, change, whether the build without the guard fails on the stale header, the answers of the two
# programs after the guarded build, what the guard says (None: it leaves the header alone)
CASES = [
    ("a header replaced by one of another size that keeps its older time", header_replaced, True, (6, 2),
     "sys/probe.h changed"),
    ("the compiler replaced, keeping its time", compiler_replaced, False, (3, 1), "the compiler"),
    ("an unreadable record of the inputs", record_unreadable, False, (1, 1), "unreadable"),
    ("a FIFO as the record of the inputs", record_fifo, False, (1, 1), "not a regular file"),
    ("nothing changed", nothing, False, (1, 1), None),
]


def check(name, change, plain_fails, answers, said):
    failures = []
    with tempfile.TemporaryDirectory() as root:
        p = Project(root)
        first = p.scripts_build()
        if first.returncode != 0:
            return [f"{name}: the first build failed:\n{first.stdout}{first.stderr}"]
        with open(p.pch + ".inputs", encoding="utf-8") as f:
            if p.header not in json.load(f)["inputs"]:
                failures.append(f"{name}: the record of the inputs does not name {p.header}")
        change(p)
        if plain_fails:
            # The failure as it happened: Ninja alone does not see the change, the compiler refuses the unit.
            plain = p.plain_build()
            if plain.returncode == 0 or STALE not in plain.stdout + plain.stderr:
                failures.append(f"{name}: the build without the guard did not meet the stale header "
                                f"(the case no longer reproduces the failure):\n{plain.stdout}{plain.stderr}")
        guarded = p.scripts_build()
        output = guarded.stdout + guarded.stderr
        if guarded.returncode != 0:
            failures.append(f"{name}: scripts/build failed:\n{output}")
        elif p.answers() != answers:
            failures.append(f"{name}: the programs answer {p.answers()}, not {answers}")
        rebuilt = "Building CXX object CMakeFiles/probe_pch.dir/cmake_pch.hxx.pch" in output
        if said is None and (rebuilt or "refresh-pch" in output):
            failures.append(f"{name}: the precompiled header was built again for nothing:\n{output}")
        if said is not None and (not rebuilt or "is built again: " not in output or said not in output):
            failures.append(f"{name}: the guard did not build the header again saying {said!r}:\n{output}")
    return failures


def check_links_to_another_tree():
    """Links inside the build folder to another tree, whose precompiled header has no record (so it would
    count as stale were it this build's): a folder named like a subfolder build's, and a target's folder.
    The other tree's files all stay, and so does the build's own header."""
    name = "links to another tree"
    with tempfile.TemporaryDirectory() as root:
        p = Project(root)
        first = p.scripts_build()
        if first.returncode != 0:
            return [f"{name}: the first build failed:\n{first.stdout}{first.stderr}"]
        target = os.path.join(root, "other", "CMakeFiles", "theirs.dir")
        os.makedirs(target)
        theirs = [os.path.join(target, "cmake_pch.hxx.pch" + suffix) for suffix in ("", ".sum")]
        for path in theirs:
            replace(path, "another tree's\n")
        os.symlink(os.path.join(root, "other"), os.path.join(p.build, "other"))
        os.symlink(target, os.path.join(p.build, "CMakeFiles", "theirs.dir"))
        guarded = p.scripts_build()
        output = guarded.stdout + guarded.stderr
        failures = [f"{name}: {path} was removed:\n{output}" for path in theirs if not os.path.exists(path)]
        if guarded.returncode != 0 or not os.path.exists(p.pch):
            failures.append(f"{name}: the build or its own header went wrong:\n{output}")
        return failures


def main():
    failures = []
    for case in CASES:
        found = check(*case)
        print(f"{'FAILED' if found else 'ok'}: {case[0]}")
        failures += found
    found = check_links_to_another_tree()
    print(f"{'FAILED' if found else 'ok'}: links to another tree")
    failures += found
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
