#!/usr/bin/env python3
"""Compiler launcher of the precompiled-header targets: runs the compiler, then writes <header>.pch.sum.

ccache (with pch_external_checksum) hashes that file in place of the precompiled header itself. A header
built in another clone differs in its bytes (it records the clone's folder), so the sum is made of what the
header is built from instead: the compiler, the command with the clone's and the build's folders cut, and the
path and content of every file the header reads (from the compiler's dependency file). The same sum means the
same header, wherever the clone sits, so a fresh clone hits the objects an earlier one built on it.

Usage: pch_compile.py <source dir> <build dir> <compiler> <argument>...
"""

import hashlib
import os
import subprocess
import sys


def dependencies(depfile):
    with open(depfile, encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    _, _, rest = text.partition(": ")
    paths, word = [], ""
    for part in rest.split(" "):  # a space inside a path is written "\ "
        if part.endswith("\\"):
            word += part[:-1] + " "
            continue
        word += part
        if word.strip():
            paths.append(word.strip())
        word = ""
    return paths


def main():
    source, build, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    code = subprocess.call(argv)
    if code != 0:
        return code
    output = argv[argv.index("-o") + 1] if "-o" in argv else None
    if not output or not output.endswith(".pch"):
        return 0
    depfile = argv[argv.index("-MF") + 1] if "-MF" in argv else None
    sum_path = output + ".sum"
    if not depfile or not os.path.exists(depfile):
        # Without the list of inputs no sum can be trusted: ccache then hashes the header's own bytes.
        if os.path.exists(sum_path):
            os.remove(sum_path)
        return 0
    prefixes = sorted({os.path.realpath(build), os.path.abspath(build), os.path.realpath(source),
                       os.path.abspath(source)}, key=len, reverse=True)

    def cut(text):
        for prefix in prefixes:
            text = text.replace(prefix, "<build>" if prefix in (os.path.realpath(build), os.path.abspath(build))
                                else "<source>")
        return text

    h = hashlib.sha256()
    h.update(subprocess.run([argv[0], "--version"], capture_output=True, check=True).stdout)
    h.update(cut("\0".join(argv)).encode())
    for path in sorted(set(dependencies(depfile))):
        full = os.path.join(os.getcwd(), path)
        h.update(cut(os.path.abspath(full)).encode() + b"\0")
        with open(full, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    tmp = f"{sum_path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(h.hexdigest() + "\n")
    os.replace(tmp, sum_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
