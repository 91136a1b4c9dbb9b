#!/usr/bin/env python3
"""Every script of scripts/ that README.md names runs as the README writes it: `bash scripts/x` names a bash
script, `python3 scripts/x` a Python one, and a bare `scripts/x` a file that runs by itself (executable, its
first line naming an interpreter found on PATH); each is read by that interpreter without a syntax error
(bash -n, or Python's own parser), so none fails the way a Python script run with bash does. A name of
scripts/ that is no script (a list the scripts read, with no `#!` line) is left out; a name of no file fails.
Planted README lines first show that the check finds each such fault (a Python check written with bash).

Usage: readme_scripts_test.py <source dir>
"""

import ast
import os
import re
import shutil
import subprocess
import sys

SOURCE = sys.argv[1]
# A name of scripts/ and the word before it: `bash scripts/fuzz`, `python3 scripts/test-costs`, `scripts/run`.
NAMED = re.compile(r"(?:(\bbash|\bpython3)\s+)?(?<![\w./-])scripts/([\w.-]*\w)")


def interpreter_of(path):
    """The program a file's `#!` line names (through env), or None without one."""
    with open(path, "rb") as f:
        first = f.readline().decode("utf-8", "replace").strip()
    if not first.startswith("#!"):
        return None
    words = first[2:].split()
    if words and os.path.basename(words[0]) == "env" and len(words) > 1:
        return words[1]
    return os.path.basename(words[0]) if words else None


def syntax_fault(kind, path):
    """None when `kind` (bash or python3) reads the file without a syntax error, else what it said."""
    if kind == "bash":
        r = subprocess.run(["bash", "-n", path], capture_output=True, text=True, timeout=60)
        return None if r.returncode == 0 else r.stderr.strip()
    try:
        with open(path, encoding="utf-8") as f:
            ast.parse(f.read(), path)
    except SyntaxError as e:
        return str(e)
    return None


def faults_of(readme):
    """What is wrong with each script `readme` names, as it names it."""
    failures, forms = [], set()
    for m in NAMED.finditer(readme):
        forms.add((m.group(1) or "", m.group(2)))
    for how, name in sorted(forms):
        path = os.path.join(SOURCE, "scripts", name)
        shown = f"`{how + ' ' if how else ''}scripts/{name}`"
        if not os.path.isfile(path):
            failures.append(f"{shown}: README.md names a file scripts/ does not hold")
            continue
        own = interpreter_of(path)
        if own is None and not how:
            continue  # a list the scripts read, named as such
        kind = how or own
        if kind.startswith("python"):
            kind = "python3"
        if kind not in ("bash", "python3"):
            failures.append(f"{shown}: its interpreter {kind} is neither bash nor python3")
            continue
        if not how:
            if not os.access(path, os.X_OK):
                failures.append(f"{shown}: run by itself, but not executable")
            if shutil.which(own) is None:
                failures.append(f"{shown}: its #! line names {own}, which is not on PATH")
        if own and (own == "bash") != (kind == "bash"):
            failures.append(f"{shown}: the README runs it with {kind}, but it is a {own} script")
        fault = syntax_fault(kind, path)
        if fault:
            failures.append(f"{shown}: {kind} cannot read it: {fault}")
    if not forms:
        failures.append("names no script of scripts/")
    return failures


# Planted README lines and whether the check must find a fault in them: a Python check run with bash (the
# shell's syntax error), a bash script run with python3, a name of no file; the right forms, a bare name of a
# script that runs by itself and a list the scripts read pass.
PLANTED = [
    ("Then `bash scripts/check-writes build`.", True),
    ("`python3 scripts/fuzz --list`", True),
    ("`scripts/no-such-script`", True),
    ("`python3 scripts/check-writes [BUILD_DIR]`, `bash scripts/fuzz --list`", False),
    ("`scripts/check-reads build`, `scripts/run version`, `scripts/test-costs.txt`", False),
]


def main():
    failures = []
    for text, faulty in PLANTED:
        found = faults_of(text)
        if bool(found) != faulty:
            failures.append(f"planted {text!r}: {'no fault found' if faulty else 'faults found: ' + '; '.join(found)}")
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        failures += [f"README.md: {fault}" for fault in faults_of(f.read())]
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
