#!/usr/bin/env python3
"""scripts/check-reads on small src/ trees of its own: a clean one, whose file reads all go through forms the
check allows (the file layer's bounded readers, a directory or a file opened to write, a non-blocking open,
an HTTP reply's read_all(), a FIFO named in a comment or a string), passes; the same tree with a planted
std::ifstream reader and an ::open(path, O_RDONLY) reader fails with exit status 1 and names both by file
and line; an open whose flags variable was last set without O_NONBLOCK and a one-use read outside its one
use are refused too.

Usage: check_reads_test.py <source dir>
"""

import os
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
SCRIPT = os.path.join(SOURCE, "scripts", "check-reads")

CLEAN = r'''#include <fcntl.h>
#include <fstream>

// std::ifstream in(path) would read anything; ::open(path, O_RDONLY) too.
const char* kScript = "with open(sys.argv[2], 'w') as output: std::ifstream";

platform::Task<std::string> settings(std::string path) {
  co_return co_await trelmont::fsx::read_record_file(path, trelmont::fsx::bounds::kSettingsFileBytes);
}

int folder(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int log_file(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644); }
int watched(const std::string& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  return ::open(path.c_str(), flags);
}
void note(const std::string& path) { std::ofstream(path) << "x"; }

platform::Task<std::string> body(HttpReply* reply) { co_return co_await reply->read_all(); }
'''

PLANTED = r'''#include <fcntl.h>
#include <fstream>
#include <string>

std::string whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int descriptor(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY);
}
'''

# The flags of the second open are the ones set last before it, without O_NONBLOCK.
FLAGS_SET_EARLIER = r'''int watched(const std::string& path) {
  int flags = O_RDONLY | O_NONBLOCK;
  return ::open(path.c_str(), flags);
}
int blocking(const std::string& path) {
  int flags = O_RDONLY;
  flags |= O_CLOEXEC;
  return ::open(path.c_str(), flags);
}
'''

ONE_USE = r'''platform::Task<std::string> config(std::string path) {
  co_return co_await trelmont::fsx::read_file_the_user_named(path, 1 << 20);
}
'''


def tree(files):
    """A temporary root whose src/ holds `files` ({path below src: text}); the caller removes it."""
    root = tempfile.TemporaryDirectory(prefix="check-reads-")
    for rel, text in files.items():
        path = os.path.join(root.name, "src", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return root


def check(root):
    r = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


def main():
    failures = []
    cases = [
        # (name, files, exit status, lines the output must hold, texts it must not)
        ("clean", {"app/clean.cpp": CLEAN, "app/clean_test.cpp": PLANTED}, 0, [], ["clean"]),
        ("planted", {"app/clean.cpp": CLEAN, "app/bypass.cpp": PLANTED}, 1,
         ["src/app/bypass.cpp:6: std::ifstream", "src/app/bypass.cpp:11: ::open() opens for reading without "
          "O_NONBLOCK"], ["clean.cpp"]),
        ("flags set before", {"app/flags.cpp": FLAGS_SET_EARLIER}, 1,
         ["src/app/flags.cpp:8: ::open() opens for reading without O_NONBLOCK"], ["flags.cpp:3"]),
        ("one use elsewhere", {"app/config.cpp": ONE_USE}, 1,
         ["src/app/config.cpp:2: read_file_the_user_named is kept for"], []),
    ]
    for name, files, status, wanted, unwanted in cases:
        root = tree(files)
        with root:
            got, said = check(root.name)
        if got != status:
            failures.append(f"{name}: exit status {got}, expected {status}:\n{said}")
        for text in wanted:
            if text not in said:
                failures.append(f"{name}: the output does not hold '{text}':\n{said}")
        for text in unwanted:
            if text in said:
                failures.append(f"{name}: the output names '{text}':\n{said}")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
