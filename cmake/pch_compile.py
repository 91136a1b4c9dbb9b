#!/usr/bin/env python3
"""Compiler launcher of the precompiled-header targets: runs the compiler, then writes <header>.pch.sum and
<header>.pch.inputs.

ccache (with pch_external_checksum) hashes the sum in place of the precompiled header itself. A header
built in another clone differs in its bytes (it records the clone's folder), so the sum is made of what the
header is built from instead: the compiler, the command with the clone's and the build's folders cut, and the
path and content of every file the header reads (from the compiler's dependency file). The same sum means the
same header, wherever the clone sits, so a fresh clone hits the objects an earlier one built on it; a header
built from other contents has another sum, so no object cached on an older header comes back.

The inputs record keeps the identity of the compiler and of each of those files (size, inode, change and
modification time) for scripts/refresh-pch, which removes the header before a build when one differs: a
package update replaces files keeping their old modification times, which Ninja alone does not see.

Usage: pch_compile.py <source dir> <build dir> <compiler> <argument>...
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys


def identity(path):
    """What changes when the file at `path` is replaced or rewritten, even with its old time put back."""
    st = os.stat(path)
    return [st.st_size, st.st_ino, st.st_ctime_ns, st.st_mtime_ns]


def compiler_identity(command):
    """The file the compiler command runs (links resolved) and its identity."""
    path = os.path.realpath(shutil.which(command) or command)
    return [path] + identity(path)


def changed_input(record):
    """The first input of the inputs record `record` (as written here) that is no longer what it was, with the
    reason, or None when all are."""
    compiler = record["compiler"]
    try:
        if compiler_identity(compiler[0]) != compiler[1:]:
            return f"the compiler {compiler[1]} changed"
    except OSError:
        return f"the compiler {compiler[0]} is gone"
    for path, kept in record["inputs"].items():
        try:
            if identity(path) != kept:
                return f"{path} changed"
        except OSError:
            return f"{path} is gone"
    return None


def write_atomically(path, text):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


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
    sum_path, inputs_path = output + ".sum", output + ".inputs"
    if not depfile or not os.path.exists(depfile):
        # Without the list of inputs no sum can be trusted: ccache then hashes the header's own bytes, and
        # scripts/refresh-pch, finding no record, has the header built again before every build.
        for path in (sum_path, inputs_path):
            if os.path.exists(path):
                os.remove(path)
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
    inputs = {}
    # Taken in the order of their cut paths: the order of the raw paths depends on where the clone sits
    # beside /usr, and the sum must not.
    fulls = {os.path.abspath(os.path.join(os.getcwd(), path)) for path in dependencies(depfile)}
    for full in sorted(fulls, key=lambda full: (cut(full), full)):
        inputs[full] = identity(full)
        h.update(cut(full).encode() + b"\0")
        with open(full, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    write_atomically(inputs_path, json.dumps({"compiler": [argv[0]] + compiler_identity(argv[0]),
                                              "inputs": inputs}) + "\n")
    write_atomically(sum_path, h.hexdigest() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
