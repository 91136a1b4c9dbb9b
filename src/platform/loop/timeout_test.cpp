// with_timeout: the wrapped work's own outcome wins as soon as it is known; only the timer's expiry is a
// time-out.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "support/pace.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;
using Clock = std::chrono::steady_clock;
// A length only a hung run reaches: a wait that ended before it was not waited out.
constexpr std::int64_t kHung = testsupport::kLoadedMachineBoundMs;

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(TimeoutOutcome, WorkEndingFirstPassesItsOutcomeOnAtOnce) {
  struct Case {
    const char* name;
    std::int64_t work_ms;  // how long the work runs before it ends
    bool fails;            // ends with an error instead of a value
    std::string expected;  // "value 7", "error <text>" or "timeout"
  } cases[] = {
      {"failure at once", 0, true, "error Failure(refused)"},
      {"failure after a wait", 50, true, "error Failure(refused)"},
      {"value at once", 0, false, "value 7"},
      {"value after a wait", 50, false, "value 7"},
      {"work longer than the limit", 2 * kHung, false, "timeout"},
  };
  for (const auto& c : cases) {
    auto started = Clock::now();
    auto body = [&]() -> Task<std::string> {
      try {
        int v = co_await platform::with_timeout<int>(c.work_ms >= kHung ? 200 : kHung, [&]() -> Task<int> {
          if (c.work_ms > 0) co_await platform::sleep_ms(c.work_ms);
          if (c.fails) throw platform::Failure("refused");
          co_return 7;
        });
        co_return "value " + std::to_string(v);
      } catch (const platform::TimeoutError&) {
        co_return "timeout";
      } catch (const platform::Error& e) {
        co_return "error " + e.text();
      }
    };
    EXPECT_EQ(platform::block_on(body()), c.expected) << c.name;
    // Nothing waits out the limit when the work ended first, nor the work when the limit passed first.
    EXPECT_LT(ms_since(started), kHung) << c.name;
  }
}

TEST(TimeoutOutcome, CallerCancelReachesTheWorkAndIsNoTimeout) {
  bool work_cancelled = false;
  std::string outcome;
  auto waiter = [&]() -> Task<void> {
    try {
      co_await platform::with_timeout_void(2 * kHung, [&]() -> Task<void> {
        try {
          co_await platform::sleep_ms(2 * kHung);
        } catch (...) {
          work_cancelled = true;
          throw;
        }
      });
      outcome = "returned";
    } catch (const platform::TimeoutError&) {
      outcome = "timeout";
    } catch (...) {
      // The test records whether the cancel reached the caller.
      outcome = platform::is_cancellation(std::current_exception()) ? "cancelled" : "other";
      throw;
    }
  };
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    group.spawn(waiter());
    co_await platform::sleep_ms(20);
    group.cancel();
    co_await group.wait();
  };
  auto started = Clock::now();
  platform::block_on(body());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(work_cancelled);
  // Before the work's own end: the cancel ended it.
  EXPECT_LT(ms_since(started), kHung);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
