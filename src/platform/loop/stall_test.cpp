#include "platform/loop/stall.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/async.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

using platform::Task;

namespace {

using Clock = std::chrono::steady_clock;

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

std::int64_t thread_cpu_ms() {
  timespec at{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return static_cast<std::int64_t>(at.tv_sec) * 1000 + at.tv_nsec / 1'000'000;
}

std::int64_t since_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Work the compiler cannot drop.
void compute_a_while() {
  static std::atomic<std::uint64_t> sink{0};
  std::uint64_t x = sink.load(std::memory_order_relaxed) | 1U;
  for (int i = 0; i < 100'000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  sink.store(x, std::memory_order_relaxed);
}

// poll with no descriptor for `ms` of the clock, again after a signal.
void blocked_in_poll(std::int64_t ms) {
  const auto start = Clock::now();
  for (std::int64_t left = ms; left > 0; left = ms - since_ms(start))
    if (::poll(nullptr, 0, static_cast<int>(left)) < 0 && errno != EINTR) return;
}

// One handler that computes for 600 ms of its thread's CPU time, and on until the report came (a loaded
// machine may give the watchdog its look late).
void computes_600_ms() {
  const std::size_t already = platform::stall::reports();
  const std::int64_t from = thread_cpu_ms();
  const auto bound = Clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  while (thread_cpu_ms() - from < 600 || (platform::stall::reports() == already && Clock::now() < bound))
    compute_a_while();
}

// One handler that holds the loop 700 ms of the clock while its thread is starved: pinned to one core
// beside a busy thread of full priority, at the lowest priority itself. It computes briefly in that time,
// leaving once 300 ms of its CPU time are spent should the machine run it anyway. Returns the CPU time it
// got.
std::int64_t starved_for_700_ms() {
  const std::int64_t from = thread_cpu_ms();
  const auto start = Clock::now();
  while (since_ms(start) < 700 && thread_cpu_ms() - from < 300) compute_a_while();
  return thread_cpu_ms() - from;
}

// Runs `body` as one turn of the loop on a thread of its own pinned to one core, at the lowest priority,
// beside a busy thread on the same core; both end with the call. Returns the turn's CPU time.
std::int64_t on_a_starved_loop_thread(const std::function<std::int64_t()>& body) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int core = 0;
  while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed)) ++core;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  std::atomic<bool> busy_running{false};
  std::atomic<bool> end{false};
  std::thread busy([&] {
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    busy_running = true;
    while (!end.load()) compute_a_while();
  });
  while (!busy_running.load()) std::this_thread::yield();
  std::int64_t spent = 0;
  std::thread loop_thread([&] {
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19), 0);
    platform::block_on([](const std::function<std::int64_t()>& run, std::int64_t& out) -> Task<void> {
      co_await platform::yield_now();
      out = run();
      co_await platform::yield_now();
    }(body, spent));
  });
  loop_thread.join();
  end = true;
  busy.join();
  return spent;
}

// What the detector reports counts the loop thread's own CPU time in one turn: a loop that waits (for a
// timer, in poll, a blocking call of a handler) or that is starved of its core by a busy machine is never
// reported, however long the clock runs; a handler that computes 600 ms is, once, into its own file of the
// folder named, with the fixed first line, the stall's length and the loop thread's stack.
TEST(LoopStall, OnlyALoopThatComputesInOneTurnIsReported) {
  if (!platform::stall::detector_built()) GTEST_SKIP() << "the stall detector is off in this build";
  testsupport::TempDir folder;
  ReportsInto into(folder.path());
  // The process's first turn is not watched; this one is it, should no test before have run the loop.
  platform::block_on([]() -> Task<void> { co_await platform::yield_now(); }());

  struct Case {
    const char* loop;
    std::function<void()> run;
    bool reported;
  };
  auto on_the_loop = [](std::function<void()> handler) {
    return [handler] {
      platform::block_on([](const std::function<void()>& h) -> Task<void> {
        co_await platform::yield_now();
        h();
        co_await platform::yield_now();
      }(handler));
    };
  };
  const Case cases[] = {
      {"waits 700 ms for a timer, then turns 2,000 times",
       [] {
         platform::block_on([]() -> Task<void> {
           co_await platform::sleep_ms(700);
           for (int i = 0; i < 200; ++i) co_await platform::sleep_ms(2);
           for (int i = 0; i < 2000; ++i) co_await platform::yield_now();
         }());
       },
       false},
      {"blocks 700 ms in poll in one handler", on_the_loop([] { blocked_in_poll(700); }), false},
      {"is starved of its core 700 ms in one handler that computes briefly",
       [] {
         const std::int64_t cpu = on_a_starved_loop_thread(starved_for_700_ms);
         if (cpu >= 300) GTEST_SKIP() << "the machine ran the starved thread " << cpu << " ms of 700";
       },
       false},
      {"computes 600 ms in one handler", on_the_loop(computes_600_ms), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    const std::size_t before = platform::stall::reports();
    const std::size_t files_before = files_in(folder.path()).size();
    c.run();
    if (testing::Test::IsSkipped()) return;
    EXPECT_EQ(platform::stall::reports(), before + (c.reported ? 1 : 0));
    EXPECT_EQ(files_in(folder.path()).size(), files_before + (c.reported ? 1 : 0));
  }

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
}

// With no folder named the detector is dormant: a handler computing 600 ms is not reported, nothing is
// written to standard error.
TEST(LoopStall, WithNoFolderNamedNothingIsReported) {
  if (!platform::stall::detector_built()) GTEST_SKIP() << "the stall detector is off in this build";
  ReportsInto into("");
  platform::block_on([]() -> Task<void> { co_await platform::yield_now(); }());
  const std::size_t before = platform::stall::reports();
  testing::internal::CaptureStderr();
  platform::block_on([]() -> Task<void> {
    co_await platform::yield_now();
    const std::int64_t from = thread_cpu_ms();
    while (thread_cpu_ms() - from < 600) compute_a_while();
    co_await platform::yield_now();
  }());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(platform::stall::reports(), before);
  EXPECT_EQ(err, "");
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
