// Temporary files that killed writers left in a directory are removed by this process's first write there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/interrupted.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace fsx = trelmont::fsx;

namespace {

// The process id of a child that has ended and been collected.
std::string gone_pid() {
  auto r = platform::block_on(trelmont::spawn::spawn("sh", {"-c", "echo $$"}));
  std::string pid = r.stdout;
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
  return pid;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(StaleTemporaries, TheFirstWriteIntoADirectoryRemovesThoseOfGoneWriters) {
  testsupport::TempDir dir;
  const std::string dead = gone_pid();
  const std::string self = std::to_string(::getpid());
  const std::string living = std::to_string(::getppid());
  const std::string kept[] = {
      ".state.json." + self + ".7.tmp",    // this process's own writes may be in flight
      ".state.json." + living + ".1.tmp",  // a writer that still runs
      ".state.json." + dead + ".x.tmp",    // not of this naming
      "state.json." + dead + ".0.tmp",     // not of this naming (no leading dot)
      "." + dead + ".0.tmp",               // not of this naming (no target name)
  };
  const std::string stale[] = {".state.json." + dead + ".0.tmp", ".state.json." + dead + ".12.tmp",
                               ".other.json." + dead + ".0.tmp", ".a.b.json." + dead + ".3.tmp"};
  for (const auto& n : kept) testsupport::write_file(dir.file(n), "x", 0644);
  for (const auto& n : stale) testsupport::write_file(dir.file(n), std::string(4096, 'y'), 0644);

  platform::block_on(fsx::write_atomic(dir.file("state.json"), "{}"));

  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert("state.json");
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(testsupport::read_file(dir.file("state.json")), "{}");

  // Later writes into the same directory, of either class, do not list it again.
  const std::string late = ".state.json." + dead + ".1.tmp";
  testsupport::write_file(dir.file(late), "y", 0644);
  platform::block_on(fsx::write_atomic(dir.file("state.json"), "{}"));
  platform::block_on(fsx::write_record(dir.file("other.json"), "{}"));
  EXPECT_TRUE(std::filesystem::exists(dir.file(late)));
}

// Run as a child by the test below: rewrites the target in a loop until it is killed.
TEST(StaleTemporariesChild, Writer) {
  const char* target = std::getenv("TW_STALE_TEMPORARY_TARGET");
  if (!target) GTEST_SKIP() << "runs only as the writer child of KilledWritersLeaveNothingBehind";
  const std::string bytes(8 << 20, 'z');
  for (;;) platform::block_on(fsx::write_atomic(target, bytes));
}

TEST(StaleTemporaries, KilledWritersLeaveNothingBehindAfterTheNextWrite) {
  testsupport::TempDir dir;
  const std::string target = dir.file("big.json");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv("TW_STALE_TEMPORARY_TARGET", target.c_str(), 1);
  for (int i = 0; i < 6; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=StaleTemporariesChild.Writer", nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * i));
    ::kill(child, SIGKILL);
    testsupport::wait_child(child);
  }
  ::unsetenv("TW_STALE_TEMPORARY_TARGET");
  platform::block_on(fsx::write_atomic(target, "{}"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"big.json"}));
}

}  // namespace
