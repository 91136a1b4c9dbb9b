// Task groups beyond plain children: ignored failures, background children, deferred clean-ups and ending a
// group at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "platform/loop/test_harness.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

using platform::Task;
using platform::harness::cancel_after;
using platform::harness::failure_text;
using platform::harness::sleep_noting_cancel;

namespace {

// `message` is taken by value so that the coroutine keeps its own string across the sleep; a
// reference would dangle once the temporary made from the caller's literal is gone.
Task<void> fail_after(int ms, std::string message) {
  co_await platform::sleep_ms(ms);
  throw platform::Failure(std::move(message));
}

// The failure comes at about 1 ms, while the sibling still sleeps until 20 ms. Had it cancelled
// the sibling, "sibling done" would be missing; had it come out of `wait()`, "waited" would be
// missing and `block_on` would throw.
TEST(TaskGroupFeatures, IgnoredFailureNeitherCancelsSiblingsNorReachesWaiter) {
  std::vector<std::string> log;
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    auto sibling = [&]() -> Task<void> {
      co_await platform::sleep_ms(20);
      log.push_back("sibling done");
    };
    group.spawn_ignoring_failure(fail_after(1, "ignored"));
    group.spawn(sibling());
    co_await group.wait();
    log.push_back("waited");
  };
  platform::block_on(body());
  EXPECT_EQ(log, (std::vector<std::string>{"sibling done", "waited"}));
}

TEST(TaskGroupFeatures, BackgroundChildIsCancelledWhenWaitedChildrenEnd) {
  std::vector<std::string> log;
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    auto background = [&]() -> Task<void> {
      // At 60 s against the worker's 5 ms, only a cancel can end this sleep in time. The expected
      // log has no "background finished", so the cancel must leave this await as an exception.
      co_await sleep_noting_cancel(60'000, [&] { log.push_back("background cancelled"); });
      log.push_back("background finished");
    };
    auto worker = [&]() -> Task<void> {
      co_await platform::sleep_ms(5);
      log.push_back("worker done");
    };
    group.spawn_background(background());
    group.spawn(worker());
    co_await group.wait();
    log.push_back("waited");
  };
  platform::block_on(body());
  // "background cancelled" stands before "waited": `wait()` returns only after the background
  // child has taken its cancel, not merely after asking for it.
  EXPECT_EQ(log, (std::vector<std::string>{"worker done", "background cancelled", "waited"}));
}

TEST(TaskGroupFeatures, GroupWithOnlyBackgroundChildrenEndsAtOnce) {
  bool cancelled = false;
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    group.spawn_background(sleep_noting_cancel(60'000, [&] { cancelled = true; }));
    co_await group.wait();
  };
  platform::block_on(body());
  EXPECT_TRUE(cancelled);
}

// One clean-up is registered before the child is spawned and one after, so the log shows that both
// wait for the child wherever they were registered.
TEST(TaskGroupFeatures, DeferredCleanupsRunNewestFirstAfterAllChildren) {
  std::vector<std::string> log;
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    group.defer([&]() -> Task<void> {
      log.push_back("first registered");
      co_return;
    });
    auto child = [&]() -> Task<void> {
      co_await platform::sleep_ms(5);
      log.push_back("child done");
    };
    group.spawn(child());
    // The sleep also shows that clean-ups run one at a time: started together, the first
    // registered, which never suspends, would log before this one wakes.
    group.defer([&]() -> Task<void> {
      co_await platform::sleep_ms(1);  // a clean-up may suspend
      log.push_back("second registered");
    });
    co_await group.wait();
    log.push_back("waited");
  };
  platform::block_on(body());
  EXPECT_EQ(log, (std::vector<std::string>{"child done", "second registered", "first registered", "waited"}));
}

TEST(TaskGroupFeatures, DeferredCleanupRunsOnFailureAndOnCancelOfTheWaiter) {
  // A failing child: the clean-up runs, the child's error wins over the clean-up's.
  std::vector<std::string> log;
  auto failing = [&]() -> Task<void> {
    platform::TaskGroup group;
    // Logs before it throws, so the log proves that it ran even though its own error is dropped in
    // favour of "child".
    group.defer([&]() -> Task<void> {
      co_await platform::sleep_ms(1);
      log.push_back("cleanup after failure");
      throw platform::Failure("cleanup");
    });
    group.spawn(fail_after(1, "child"));
    co_await group.wait();
  };
  EXPECT_EQ(failure_text(failing()), "Failure(child)") << "expected the child's failure";
  // A cancelled waiter: children are cancelled, the clean-up still runs to its end, the cancel is raised.
  auto cancelled = [&]() -> Task<void> {
    auto inner = [&]() -> Task<void> {
      platform::TaskGroup group;
      // The 2 ms sleep must complete although the waiter was cancelled at 5 ms; a cancel that
      // reached the clean-up would leave its log line out.
      group.defer([&]() -> Task<void> {
        co_await platform::sleep_ms(2);
        log.push_back("cleanup after cancel");
      });
      group.spawn(platform::sleep_ms(60'000));
      try {
        co_await group.wait();
      } catch (...) {
        // The test records whether the cancel reached the waiter.
        log.push_back(platform::is_cancellation(std::current_exception()) ? "cancel raised" : "other");
        // Rethrown so that `inner()` still ends as cancelled rather than seeming to finish
        // normally.
        throw;
      }
    };
    co_await cancel_after(5, inner());
  };
  platform::block_on(cancelled());
  EXPECT_EQ(log,
            (std::vector<std::string>{"cleanup after failure", "cleanup after cancel", "cancel raised"}));
}

TEST(TaskGroupFeatures, FailingCleanupIsRaisedWhenNothingElseFailed) {
  auto body = []() -> Task<void> {
    platform::TaskGroup group;
    // With no `co_await` or `co_return` this lambda is a plain function, not a coroutine: the
    // exception leaves the call itself, before a `Task` exists, and is still expected out of
    // `wait()`.
    group.defer([]() -> Task<void> { throw platform::Failure("cleanup failed"); });
    co_await group.wait();
  };
  EXPECT_EQ(failure_text(body()), "Failure(cleanup failed)") << "expected the clean-up's failure";
}

TEST(TaskGroupFeatures, CancelEndsTheGroupAtOnceAndWaitReturnsNormally) {
  int cancelled = 0;
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    // The group is cancelled by one of its own children, which awaits nothing afterwards and so
    // simply returns.
    auto ender = [&]() -> Task<void> {
      co_await platform::sleep_ms(2);
      group.cancel();
    };
    for (int i = 0; i < 3; ++i)
      group.spawn_ignoring_failure(sleep_noting_cancel(60'000, [&] { ++cancelled; }));
    group.spawn(ender());
    co_await group.wait();
  };
  platform::block_on(body());
  EXPECT_EQ(cancelled, 3);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
