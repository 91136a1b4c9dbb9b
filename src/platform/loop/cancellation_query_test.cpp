#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using platform::Task;

// What the query answers in a task asked to cancel: outside and then inside a shielded clean-up. The task
// lets its awaits go on after the cancel, as code that answers a cancel as a result does.
Task<void> observe(std::shared_ptr<std::vector<bool>> seen) {
  seen->push_back(PLATFORM_CANCELLATION_REQUESTED());
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  bool slept = true;
  try {
    co_await platform::sleep_ms(50);
  } catch (...) {
    slept = false;
  }
  (void)slept;
  seen->push_back(PLATFORM_CANCELLATION_REQUESTED());
  bool raised = false;
  try {
    PLATFORM_SHIELDED([seen]() -> Task<void> {
      seen->push_back(PLATFORM_CANCELLATION_REQUESTED());
      co_return;
    });
  } catch (const platform::CancelledError&) {
    raised = true;
  }
  seen->push_back(raised);
}

TEST(CancellationQuery, TrueOnceCancelledExceptInShieldedCleanUp) {
  auto seen = std::make_shared<std::vector<bool>>();
  platform::block_on([&]() -> Task<void> {
    platform::TaskGroup group;
    group.spawn(observe(seen));
    group.cancel();
    co_await group.wait();
  }());
  // Asked before the cancel or after it (whichever ran first), then surely after it, then shielded.
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_TRUE((*seen)[1]);
  EXPECT_FALSE((*seen)[2]);
  EXPECT_TRUE((*seen)[3]);

  auto plain = std::make_shared<std::vector<bool>>();
  platform::block_on([&]() -> Task<void> {
    plain->push_back(PLATFORM_CANCELLATION_REQUESTED());
    co_return;
  }());
  EXPECT_EQ(*plain, std::vector<bool>{false});
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
