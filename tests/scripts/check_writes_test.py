#!/usr/bin/env python3
"""scripts/check-writes on a build directory of its own, laid out as the real one (CMakeFiles/<target>.dir/
mirroring each source's path), whose objects the compiler made from small planted sources: each planted way to
write to standard output or standard error past the terminal line writer (std::cout and std::cerr, printf,
puts, fputs and fwrite and fprintf on stdout or stderr, {fmt}'s print, write on descriptor 1 or 2, a writer
inline in a header, a new folder under src/) is named with its source file and how it writes, and exit status
is 1; the line writer itself, a stated exception, a test's objects, the test support, a C stream writer on a
stream of its own and a write on another descriptor are not named. Then the real build directory, whose product
objects all write their lines through the line writer, passes.

Usage: check_writes_test.py <source dir> <C++ compiler> <build dir>
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile

SOURCE, COMPILER, BUILD = sys.argv[1], sys.argv[2], sys.argv[3]
SCRIPT = os.path.join(SOURCE, "scripts", "check-writes")

HEAD = "#include <unistd.h>\n#include <cstdio>\n#include <string>\n"
FMT = ("#include <cstdio>\n#include <string_view>\nnamespace fmt { inline namespace v10 {\n"
       "void vprint(std::FILE*, std::string_view, int);\nvoid print(std::string_view); } }\n")

# (object path below CMakeFiles, source text, how it is named as writing: None when it must not be named).
CASES = [
    ("tw_app.dir/src/app/cout.cpp", "#include <iostream>\n"
     "void shown(const std::string& s) { std::cout << s << '\\n'; }\n", ["std::cout"]),
    ("tw_app.dir/src/app/cerr_alias.cpp", "#include <iostream>\nnamespace io = std;\n"
     "void shown(const std::string& s) { io::cerr << s; }\n", ["std::cerr"]),
    ("tw_app.dir/src/app/printf.cpp", HEAD + "void shown(const char* s) { std::printf(\"%s|\\n\", s); }\n"
     "void line(const char* s) { std::puts(s); }\n", ["printf", "puts"]),
    ("tw_app.dir/src/app/fwrite.cpp", HEAD +
     "void shown(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }\n", ["fwrite"]),
    ("tw_app.dir/src/app/macro.cpp", HEAD + "#define TELL(s) std::fputs((s), stderr)\n"
     "void shown(const char* s) { TELL(s); }\n", ["fputs"]),
    ("tw_app.dir/src/app/fprintf.cpp", HEAD +
     "void shown(int n, const char* s) { std::fprintf(stderr, \"%d %s\\n\", n, s); }\n", ["fprintf"]),
    ("tw_app.dir/src/app/fmt.cpp", FMT + "void shown(std::string_view s) { fmt::print(s); }\n"
     "void to(std::FILE* f, std::string_view s) { fmt::vprint(f, s, 0); }\n",
     ["fmt::v10::print", "fmt::v10::vprint"]),
    ("tw_app.dir/src/app/descriptor.cpp", HEAD +
     "long shown(const std::string& s) { return ::write(STDOUT_FILENO, s.data(), s.size()); }\n"
     "long told(const std::string& s) { return ::write(2, s.data(), s.size()); }\n", ["write to 1", "write to 2"]),
    ("tw_app.dir/src/app/inline_user.cpp", "#include \"app/teller.hpp\"\n"
     "void used(const char* s) { tell_inline(s); }\n", ["puts"]),
    ("tw_brand_new.dir/src/brand_new/teller.cpp", "#include <iostream>\n"
     "void shown(const char* s) { std::clog << s; }\n", ["std::clog"]),
    # A stated exception allows its ways only: the line writer's fwrite, not a printf beside it.
    ("tw_platform.dir/src/platform/text/shown.cpp", HEAD +
     "void say(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); std::fflush(f); }\n"
     "void also(const std::string& s, int n) { say(stderr, s); std::printf(\"%d\\n\", n); }\n", ["printf"]),
    # Not named: a stated exception's own way, tests, the test support, a stream or a descriptor of its own,
    # stdout handed to the line writer.
    ("tw_cmd.dir/src/cmd/main/tui/tui.cpp", HEAD +
     "long frame(const std::string& s) { return ::write(STDOUT_FILENO, s.data(), s.size()); }\n", None),
    ("tw_app.dir/src/app/teller_test.cpp", "#include <iostream>\nvoid shown(const char* s) { std::cout << s; }\n",
     None),
    ("tw_testsupport.dir/tests/support/out.cpp", HEAD + "void shown(const char* s) { std::puts(s); }\n", None),
    ("tw_app.dir/src/app/own_stream.cpp", HEAD +
     "void saved(std::FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }\n"
     "long sent(int fd, const std::string& s) { return ::write(fd, s.data(), s.size()); }\n"
     "long piped(const std::string& s) { return ::write(7, s.data(), s.size()); }\n", None),
    ("tw_app.dir/src/app/through_writer.cpp", HEAD +
     "namespace platform::terminal { bool say(std::FILE*, std::string_view); }\n"
     "void shown(const std::string& s) { platform::terminal::say(stdout, s); platform::terminal::say(stderr, s); }\n",
     None),
]

HEADER = ("app/teller.hpp", "#pragma once\n#include <cstdio>\n"
          "inline void tell_inline(const char* s) { std::puts(s); }\n")


def compile_all(root):
    """Compiles each case's source (below root/src, as its object path mirrors it) into its object."""
    def build(case):
        obj_rel, text, _ = case
        source_rel = obj_rel.split("/", 1)[1]
        source = os.path.join(root, source_rel)
        obj = os.path.join(root, "build", "CMakeFiles", obj_rel + ".o")
        os.makedirs(os.path.dirname(source), exist_ok=True)
        os.makedirs(os.path.dirname(obj), exist_ok=True)
        with open(source, "w", encoding="utf-8") as f:
            f.write(text)
        return subprocess.run([COMPILER, "-std=c++20", "-O2", "-I", os.path.join(root, "src"), "-c", source, "-o",
                               obj], capture_output=True, text=True, timeout=300)

    header = os.path.join(root, "src", HEADER[0])
    os.makedirs(os.path.dirname(header), exist_ok=True)
    with open(header, "w", encoding="utf-8") as f:
        f.write(HEADER[1])
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(build, CASES))
    return [f"{case[0]}: {r.stderr}" for case, r in zip(CASES, results) if r.returncode != 0]


def check(build_dir):
    r = subprocess.run([sys.executable, SCRIPT, build_dir], capture_output=True, text=True, timeout=300)
    return r.returncode, (r.stdout + r.stderr).splitlines()


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="check-writes-") as root:
        failures += compile_all(root)
        if not failures:
            status, lines = check(os.path.join(root, "build"))
            if status != 1:
                failures.append(f"planted: exit status {status}, expected 1")
            for obj_rel, _, wanted in CASES:
                source = obj_rel.split("/", 1)[1]
                said = sorted(line[len(source) + len(": writes "):] for line in lines
                              if line.startswith(source + ": writes "))
                if sorted(wanted or []) != said:
                    failures.append(f"{source}: named for {said}, expected {sorted(wanted or [])}")
            if failures:
                failures.append("check-writes said:\n" + "\n".join(lines))
    status, lines = check(BUILD)
    if status != 0:
        failures.append(f"the real build {BUILD}: exit status {status}, expected 0:\n" + "\n".join(lines))
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
