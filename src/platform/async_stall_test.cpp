#include "platform/async_stall.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/async.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

using platform::Task;

namespace {

// The report folder of this process, set to `folder` for the test's length: a loop held on purpose is
// reported there, never in the suite's.
class ReportsInto {
 public:
  explicit ReportsInto(const std::string& folder) : before_(platform::stall::report_folder()) {
    platform::stall::report_to(folder);
  }
  ~ReportsInto() { platform::stall::report_to(before_); }
  ReportsInto(const ReportsInto&) = delete;
  ReportsInto& operator=(const ReportsInto&) = delete;

 private:
  std::string before_;
};

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    found.push_back(entry.path().string());
  return found;
}

// A loop that waits (700 ms of it at once) or runs many short handlers is not reported; one handler that
// holds the loop 700 ms is, once, on standard error and in the report folder, with the fixed first line, the
// stall's length and the loop thread's stack.
TEST(LoopStall, AHandlerHoldingTheLoopIsReportedOnceAndWaitsAreNot) {
  if (!platform::stall::detector_built()) GTEST_SKIP() << "the stall detector is off in this build";
  testsupport::TempDir folder;
  ReportsInto into(folder.path());
  // The process's first turn is not watched; this one is it, should no test before have run the loop.
  platform::block_on([]() -> Task<void> { co_await platform::yield_now(); }());
  const std::size_t before = platform::stall::reports();

  platform::block_on([]() -> Task<void> {
    co_await platform::sleep_ms(700);
    for (int i = 0; i < 200; ++i) co_await platform::sleep_ms(2);
    for (int i = 0; i < 2000; ++i) co_await platform::yield_now();
  }());
  EXPECT_EQ(platform::stall::reports(), before);
  EXPECT_TRUE(files_in(folder.path()).empty());

  testing::internal::CaptureStderr();
  platform::block_on([](std::size_t already) -> Task<void> {
    co_await platform::yield_now();
    // Held 700 ms, and on until the report came (a loaded machine may run the watchdog late).
    const auto started = std::chrono::steady_clock::now();
    const auto bound = started + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(700) ||
           (platform::stall::reports() == already && std::chrono::steady_clock::now() < bound))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    co_await platform::yield_now();
  }(before));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(platform::stall::reports(), before + 1);

  const auto reports = files_in(folder.path());
  ASSERT_EQ(reports.size(), 1U);
  const std::string report = testsupport::read_file(reports[0]);
  const std::string first = "event loop stalled for ";
  ASSERT_EQ(report.rfind(first, 0), 0U) << report;
  const std::int64_t ms = std::stoll(report.substr(first.size()));
  EXPECT_GE(ms, platform::stall::kStallMs) << report;
  const auto stack = report.find("the loop thread's stack:\n");
  ASSERT_NE(stack, std::string::npos) << report;
  EXPECT_GT(report.size(), stack + 30) << "no frame follows: " << report;
  EXPECT_NE(err.find(report.substr(0, report.find('\n'))), std::string::npos) << err;
}

}  // namespace
