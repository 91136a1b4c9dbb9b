/*
 * Checks the stack texts and the fatal abort path against the real process: frame counts for
 * several limits, offsets handed to addr2line, and a forked child whose output comes back through
 * a pipe. The abort needs that child because it would otherwise end the test run itself.
 */
#include "internal/backtrace/backtrace.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace bt = internal::backtrace;

namespace {

TEST(Backtrace, AtMostTheGivenNumberOfFrames) {
  EXPECT_TRUE(bt::backtrace(0).empty());
  auto two = bt::backtrace(2);
  EXPECT_EQ(two.size(), 2u);
  auto all = bt::backtrace(64);
  EXPECT_GT(all.size(), 2u);
  for (const auto& f : all) EXPECT_FALSE(f.empty());
  // Innermost first: the first frames are the same whatever the limit.
  EXPECT_EQ(all[1].substr(0, all[1].find('[')), two[1].substr(0, two[1].find('[')));
}

// A frame of its own for the test to find again through addr2line.
[[gnu::noinline]] std::vector<std::string> frames_from_probe() {
  auto frames = bt::backtrace(8);
  frames.emplace_back();  // work after the call, so it is no tail call
  return frames;
}

// Collects the command's standard output until end of file; if the pipe can't be opened the result
// is empty, which makes the caller's search for a function name fail.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Backtrace, OwnFramesNameTheExecutableAndAnOffsetAddr2lineResolves) {
  if (!std::filesystem::exists("/usr/bin/addr2line")) GTEST_SKIP() << "addr2line is not installed";
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  auto frames = frames_from_probe();
  std::string offsets;
  for (const auto& f : frames) {
    if (!f.starts_with(self + "(+0x")) continue;
    // The 2 steps over "(+": for a 5-character path, "/t/bt(+0x1a)" has its ")" at 11, so 4
    // characters from 7 give "0x1a".
    offsets += " " + f.substr(self.size() + 2, f.find(')') - self.size() - 2);
  }
  ASSERT_FALSE(offsets.empty()) << frames.front();
  std::string resolved = run_output("/usr/bin/addr2line -f -C -i -e '" + self + "'" + offsets);
  EXPECT_NE(resolved.find("frames_from_probe"), std::string::npos) << resolved;
}

TEST(Backtrace, AbortPrintsMessageAndFramesThenEndsAbnormally) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    // The default action replaces any handler inherited through the fork, so the child dies by the
    // signal that the parent checks for.
    std::signal(SIGABRT, SIG_DFL);
    bt::abort("index out of range");
  }
  ::close(fds[1]);
  // The parent's write end must be closed before this loop, or end of file never comes. Reading
  // before waitpid keeps a child with much output from blocking on a full pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  std::istringstream lines(out);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "Aborted: index out of range");
  int frames = 0;
  for (std::string line; std::getline(lines, line);) ++frames;
  EXPECT_GE(frames, 1);
  EXPECT_LE(frames, 32);
}

}  // namespace
