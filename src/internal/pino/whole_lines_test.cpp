// File records are whole lines: a write that cannot finish fails the call and leaves no torn line, and
// concurrent first records share one descriptor.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <sstream>

#include "internal/pino/logger.hpp"
#include "platform/error.hpp"
#include "platform/json/stream.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using internal::pino::Level;
using internal::pino::Transport;

// Descriptors of this process open on `path`.
int descriptors_on(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return -1;
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target) == real) ++count;
  }
  ::closedir(dir);
  return count;
}

TEST(WholeLines, ConcurrentFirstRecordsShareOneDescriptor) {
  testsupport::TempDir dir;
  const std::string path = dir.file("logs/a.jsonl");
  auto logger = internal::pino::logger("t", Level::Info, Transport::file(path));
  platform::block_on([&]() -> platform::Task<void> {
    platform::TaskGroup group;
    for (int i = 0; i < 64; ++i)
      group.spawn(logger.info("record", {{"i", i}, {"pad", std::string(3000, 'x')}}));
    co_await group.wait();
  }());
  EXPECT_EQ(descriptors_on(path), 1);
  std::istringstream in(testsupport::read_file(path));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_NO_THROW(platform::json::parse(line));
  EXPECT_EQ(lines, 64);
}

// Lowers this process's file-size limit for its lifetime (with SIGXFSZ ignored, so writes fail with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(WholeLines, AWriteCutShortFailsTheCallAndLeavesNoTornLine) {
  testsupport::TempDir dir;
  const std::string path = dir.file("a.jsonl");
  auto logger = internal::pino::logger("t", Level::Info, Transport::file(path));
  int error = 0;
  {
    FileSizeLimit limit(1024);
    platform::block_on(logger.info("small"));
    try {
      // Crosses the limit part-way: the first write is cut short, the rest fails.
      platform::block_on(logger.info("big", {{"pad", std::string(2000, 'x')}}));
    } catch (const platform::OsError& e) {
      error = e.code();
    }
    // A line written in pieces is cut off as a whole too.
    try {
      platform::block_on(logger.log_streamed(
          Level::Info, "streamed", "pad",
          [](platform::json::TextStream& w) { w.string(std::string(std::size_t{200} * 1024, 'x')); }));
      error = 0;
    } catch (const platform::OsError& e) {
      error = error == EFBIG ? e.code() : error;
    }
  }
  EXPECT_EQ(error, EFBIG);
  std::string text = testsupport::read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // Once there is room again, the next record is a line of its own.
  platform::block_on(logger.info("after"));
  std::istringstream in(testsupport::read_file(path));
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);)
    messages.emplace_back(platform::json::parse(line).at("msg").as_string());
  EXPECT_EQ(messages, (std::vector<std::string>{"small", "after"}));
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
