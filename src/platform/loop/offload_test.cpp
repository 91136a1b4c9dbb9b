// Work on the worker pool that stops between its items: its value and error reach the caller as they are,
// and a cancel of the caller tells the running work to stop, waits for it, and is raised.
#include "platform/loop/offload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::StopFlag;
using platform::Task;

TEST(Offload, ValueAndErrorPassOnAndTheWorkRunsOffTheLoop) {
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id worker;
  const int value = platform::block_on(platform::run_stoppable([&](const StopFlag& stop) {
    worker = std::this_thread::get_id();
    return stop.requested() ? 0 : 7;
  }));
  EXPECT_EQ(value, 7);
  EXPECT_NE(worker, loop_thread);
  EXPECT_THROW(platform::block_on(platform::run_stoppable_void(
                   [](const StopFlag&) { throw std::runtime_error("refused"); })),
               std::runtime_error);
}

TEST(Offload, ACancelOfTheCallerStopsTheWorkAndIsRaisedOnceItEnded) {
  std::atomic<bool> stopped{false};  // the work ended because it was asked to
  std::atomic<bool> ended{false};
  bool ended_when_raised = false;
  std::string raised;
  platform::block_on([&]() -> Task<void> {
    try {
      co_await platform::with_timeout_void(50, [&]() -> Task<void> {
        co_await platform::run_stoppable_void([&](const StopFlag& stop) {
          // Items until asked to stop, for at most far longer than the time-out.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (std::chrono::steady_clock::now() < until) {
            if (stop.requested()) {
              stopped = true;
              break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          ended = true;
          stop.check();
        });
      });
    } catch (const platform::TimeoutError&) {
      raised = "timeout";
      ended_when_raised = ended;
    }
  }());
  EXPECT_EQ(raised, "timeout");
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ended_when_raised);
}

// Work of a few items runs at once on the loop's thread, where a hand-off would cost more than it; larger
// work goes to a worker; either way its value comes back.
TEST(Offload, SmallWorkRunsOnTheLoopAndLargeWorkOnAWorker) {
  const auto loop_thread = std::this_thread::get_id();
  for (const std::size_t items : {std::size_t{0}, platform::kItemsOnTheLoop, platform::kItemsOnTheLoop + 1}) {
    SCOPED_TRACE(items);
    std::thread::id ran_on;
    const int value = platform::block_on(platform::run_stoppable(
        [&](const StopFlag& stop) {
          ran_on = std::this_thread::get_id();
          return stop.requested() ? 0 : 7;
        },
        items));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(ran_on == loop_thread, items <= platform::kItemsOnTheLoop);
  }
}

// Waits, for at most far longer than any run takes, until `count` reaches `want`; true when it did.
bool wait_for_count(const std::atomic<std::size_t>& count, std::size_t want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count.load() < want) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The runs of shared work run at once, each on a worker of its own (each holds on until all have started,
// which none could if two shared a worker), and the caller resumes once every run has returned; a run's
// failure is raised then, after the others ended.
TEST(Offload, SharedWorkRunsOnItsWorkersAtOnceAndResumesOnceAllReturned) {
  constexpr std::size_t kRuns = 3;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "one run fails" : "every run returns");
    const auto loop_thread = std::this_thread::get_id();
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> met{0};  // runs that saw every run started
    std::atomic<std::size_t> returned{0};
    std::atomic<std::size_t> on_the_loop{0};
    std::size_t returned_when_resumed = 0;
    std::string raised;
    platform::block_on([&]() -> Task<void> {
      try {
        co_await platform::run_stoppable_shared_void(kRuns, [&](const StopFlag&) {
          if (std::this_thread::get_id() == loop_thread) ++on_the_loop;
          const std::size_t me = started.fetch_add(1);
          if (wait_for_count(started, kRuns)) ++met;
          // The first run to start returns last, once the others have.
          if (me == 0) wait_for_count(returned, kRuns - 1);
          ++returned;
          if (fails && me == 0) throw std::runtime_error("refused");
        });
      } catch (const std::runtime_error& e) {
        raised = e.what();
      }
      returned_when_resumed = returned.load();
    }());
    EXPECT_EQ(met, kRuns);
    EXPECT_EQ(on_the_loop, 0U);
    EXPECT_EQ(returned_when_resumed, kRuns);
    EXPECT_EQ(raised, fails ? "refused" : "");
  }
}

// A cancel of the caller reaches every run of shared work through the one flag, and is raised once all of
// them ended.
TEST(Offload, ACancelOfTheCallerStopsEveryRunOfSharedWork) {
  constexpr std::size_t kRuns = 3;
  std::atomic<std::size_t> stopped{0};
  std::atomic<std::size_t> ended{0};
  std::size_t ended_when_raised = 0;
  std::string raised;
  platform::block_on([&]() -> Task<void> {
    try {
      co_await platform::with_timeout_void(50, [&]() -> Task<void> {
        co_await platform::run_stoppable_shared_void(kRuns, [&](const StopFlag& stop) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (std::chrono::steady_clock::now() < until) {
            if (stop.requested()) {
              ++stopped;
              break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          ++ended;
        });
      });
    } catch (const platform::TimeoutError&) {
      raised = "timeout";
      ended_when_raised = ended.load();
    }
  }());
  EXPECT_EQ(raised, "timeout");
  EXPECT_EQ(stopped, kRuns);
  EXPECT_EQ(ended_when_raised, kRuns);
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
