#!/usr/bin/env python3
"""scripts/check-reads on a build directory of its own, laid out as the real one (CMakeFiles/<target>.dir/
mirroring each source's path), whose objects the compiler made from small planted sources: each planted way to
open a file by path (a namespace alias, a `using`, a macro, flags a helper sets, a function pointer,
syscall(SYS_openat), a shell run by popen or system, yaml-cpp's LoadFile, Boost's and std::filesystem's
readers, std::ifstream, fopen, a reader inline in a header, a one-use read elsewhere, a plain read of a path
in a source the plain readers' list leaves out, a new folder under src/) is named with its source file and
what it calls, and exit status is 1; the file layer's objects, a test's objects, the test support, a stated
exception and a listed plain reader are not named. Then the real build directory, whose product
objects all open files through the file layer, passes.

Usage: check_reads_test.py <source dir> <C++ compiler> <build dir>
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile

SOURCE, COMPILER, BUILD = sys.argv[1], sys.argv[2], sys.argv[3]
SCRIPT = os.path.join(SOURCE, "scripts", "check-reads")

HEAD = "#include <fcntl.h>\n#include <string>\n"

# (object path below CMakeFiles, source text, the symbols named for it: None when it must not be named).
# Each symbol is matched as the start of what the line says the file calls.
CASES = [
    ("tw_app.dir/src/app/alias.cpp", "#include <fstream>\nnamespace io = std;\n"
     "std::string first(const std::string& p) { io::ifstream in(p); std::string s; in >> s; return s; }\n",
     ["std::basic_ifstream"]),
    ("tw_app.dir/src/app/using.cpp", HEAD + "namespace c { using ::open; }\n"
     "int opened(const std::string& p) { return c::open(p.c_str(), O_RDONLY | O_NONBLOCK); }\n", ["open"]),
    ("tw_app.dir/src/app/macro.cpp", HEAD + "#define OPEN_IT(p) ::open((p), O_RDONLY)\n"
     "int opened(const char* p) { return OPEN_IT(p); }\n", ["open"]),
    ("tw_app.dir/src/app/helper_flags.cpp", HEAD + "int flags();\n"
     "int opened(const std::string& p) { return ::openat(AT_FDCWD, p.c_str(), flags()); }\n", ["openat"]),
    ("tw_app.dir/src/app/pointer.cpp", HEAD + "using Opener = int (*)(const char*, int, ...);\n"
     "Opener chosen() { return &::open; }\n", ["open"]),
    ("tw_app.dir/src/app/by_number.cpp", HEAD + "#include <sys/syscall.h>\n#include <unistd.h>\n"
     "long opened(const char* p) { return ::syscall(SYS_openat, AT_FDCWD, p, O_RDONLY); }\n", ["syscall"]),
    ("tw_app.dir/src/app/shell.cpp", HEAD + "#include <cstdio>\n#include <cstdlib>\n"
     "int shown(const std::string& p) { return std::system((\"cat \" + p).c_str()); }\n"
     "std::FILE* piped(const std::string& p) { return ::popen((\"cat < \" + p).c_str(), \"r\"); }\n",
     ["popen", "system"]),
    ("tw_app.dir/src/app/yaml.cpp", "#include <yaml-cpp/yaml.h>\n"
     "bool has(const std::string& p) { return YAML::LoadFile(p)[\"key\"].IsDefined(); }\n", ["YAML::LoadFile"]),
    ("tw_app.dir/src/app/stream.cpp", "#include <fstream>\n#include <iterator>\n"
     "std::string whole(const std::string& p) { std::ifstream in(p, std::ios::binary);\n"
     "  return std::string(std::istreambuf_iterator<char>(in), {}); }\n", ["std::basic_ifstream"]),
    ("tw_app.dir/src/app/stdio.cpp", "#include <cstdio>\n"
     "int first(const char* p) { std::FILE* f = std::fopen(p, \"r\"); int c = std::fgetc(f); std::fclose(f);\n"
     "  return c; }\n", ["fopen"]),
    ("tw_app.dir/src/app/copy.cpp", "#include <filesystem>\n"
     "void keep(const std::filesystem::path& a, const std::filesystem::path& b) {\n"
     "  std::filesystem::copy_file(a, b); }\n", ["std::filesystem::copy_file"]),
    ("tw_app.dir/src/app/property_tree.cpp", "#include <boost/property_tree/json_parser.hpp>\n"
     "#include <boost/property_tree/ptree.hpp>\n"
     "int size(const std::string& p) { boost::property_tree::ptree t;\n"
     "  boost::property_tree::read_json(p, t); return static_cast<int>(t.size()); }\n",
     ["std::basic_ifstream", "void boost::property_tree::json_parser::read_json"]),
    ("tw_app.dir/src/app/inline_user.cpp", "#include \"app/reader.hpp\"\n"
     "int used(const char* p) { return read_inline(p); }\n", ["open"]),
    ("tw_app.dir/src/app/one_use.cpp", "#include <string>\n"
     "namespace trelmont::fsx { std::string read_file_the_user_named(std::string, unsigned long); }\n"
     "std::string prompt(const std::string& p) { return trelmont::fsx::read_file_the_user_named(p, 1); }\n",
     ["trelmont::fsx::read_file_the_user_named"]),
    # A plain read of a path in a source the plain readers' list leaves out: the home's settings read around
    # the door, and the read of a listing's entry (whose name carries the ABI's tag).
    ("tw_onboarding.dir/src/onboarding/services.cpp", "#include <optional>\n#include <string>\n"
     "namespace trelmont::fsx { std::optional<std::string> read_record_file_now(const std::string&,\n"
     "  unsigned long); }\n"
     "bool has(const std::string& home) {\n"
     "  return trelmont::fsx::read_record_file_now(home + \"/tarnwick.json\", 1).has_value(); }\n",
     ["trelmont::fsx::read_record_file_now"]),
    ("tw_app.dir/src/app/entry.cpp", "#include <string>\n"
     "namespace trelmont::fsx { struct DirectoryEntry { std::string path; };\n"
     "  namespace bounds { std::string read_optional_entry(DirectoryEntry, unsigned long); } }\n"
     "std::string text(const std::string& p) { return trelmont::fsx::bounds::read_optional_entry({p}, 1); }\n",
     ["trelmont::fsx::bounds::read_optional_entry"]),
    ("tw_brand_new.dir/src/brand_new/reader.cpp", HEAD + "#include <unistd.h>\n"
     "int first(const char* p) { int fd = ::open(p, O_RDONLY); char c = 0; (void)!::read(fd, &c, 1);\n"
     "  ::close(fd); return c; }\n", ["open"]),
    # A stated exception allows its symbols only: the terminal's open, not an fopen beside it.
    ("tw_platform.dir/src/platform/text/terminal.cpp", HEAD + "#include <cstdio>\n"
     "int tty() { return ::open(\"/dev/tty\", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }\n"
     "std::FILE* also(const char* p) { return std::fopen(p, \"r\"); }\n", ["fopen"]),
    # Not named: the file layer, tests, the test support, a stream that opens nothing, a descriptor's FILE.
    ("tw_trelmont.dir/src/trelmont/fsx/layer.cpp", HEAD + "#include <fstream>\n"
     "int opened(const char* p) { return ::open(p, O_RDONLY | O_NONBLOCK); }\n"
     "bool stream(const char* p) { std::ifstream in(p); return in.good(); }\n", None),
    ("tw_app.dir/src/app/reader_test.cpp", "#include <fstream>\n"
     "bool stream(const char* p) { std::ifstream in(p); return in.good(); }\n", None),
    ("tw_testsupport.dir/tests/support/files.cpp", HEAD +
     "int opened(const char* p) { return ::open(p, O_RDONLY); }\n", None),
    ("tw_job.dir/src/job/store/store.cpp", "#include <optional>\n#include <string>\n"
     "namespace trelmont::fsx { std::optional<std::string> read_record_file_now(const std::string&,\n"
     "  unsigned long); }\n"
     "bool has(const std::string& p) { return trelmont::fsx::read_record_file_now(p, 1).has_value(); }\n",
     None),
    ("tw_app.dir/src/app/clean.cpp", "#include <cstdio>\n#include <sstream>\n"
     "std::FILE* of(int fd) { return ::fdopen(fd, \"r\"); }\n"
     "std::string text(const std::string& s) { std::istringstream in(s); std::string w; in >> w; return w; }\n",
     None),
]

HEADER = ("app/reader.hpp", "#pragma once\n#include <fcntl.h>\n"
          "inline int read_inline(const char* p) { return ::open(p, O_RDONLY); }\n")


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
    with tempfile.TemporaryDirectory(prefix="check-reads-") as root:
        failures += compile_all(root)
        if not failures:
            status, lines = check(os.path.join(root, "build"))
            if status != 1:
                failures.append(f"planted: exit status {status}, expected 1")
            for obj_rel, _, wanted in CASES:
                source = obj_rel.split("/", 1)[1]
                said = [line[len(source) + len(": calls "):] for line in lines
                        if line.startswith(source + ": calls ")]
                if wanted is None and said:
                    failures.append(f"{source} is named: {said}")
                for symbol in wanted or []:
                    if not any(s == symbol or s.startswith((symbol + "(", symbol + "<...>")) for s in said):
                        failures.append(f"{source} is not named as calling {symbol}: {said}")
                if wanted and len(said) != len(wanted):
                    failures.append(f"{source}: named for {said}, expected {wanted} only")
            if failures:
                failures.append("check-reads said:\n" + "\n".join(lines))
    status, lines = check(BUILD)
    if status != 0:
        failures.append(f"the real build {BUILD}: exit status {status}, expected 0:\n" + "\n".join(lines))
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
