#include "internal/keyed_lock/keyed_lock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/error.hpp"

// The coroutines here are awaited by the test body that owns the locks (see docs/conventions.md,
// "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters,cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using internal::keyed_lock::KeyedLocks;
using platform::Task;

// Whether `key` can be locked within a few milliseconds (the lock is dropped again at once).
Task<bool> lockable_soon(KeyedLocks& locks, std::string key) {
  try {
    co_await platform::with_timeout_void(20, [&]() -> Task<void> { auto guard = co_await locks.lock(key); });
  } catch (const platform::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

// A waiter cancelled before its turn gives its place back without a permit: the holder still excludes
// everyone, and once the holder is gone the key is forgotten and free.
TEST(KeyedLocks, CancelledWaiterLeavesNoPermitAndNoEntry) {
  KeyedLocks locks;
  platform::block_on([&]() -> Task<void> {
    std::optional<KeyedLocks::Guard> held(co_await locks.lock("k"));
    EXPECT_FALSE(co_await lockable_soon(locks, "k"));
    EXPECT_EQ(locks.size(), 1U);
    EXPECT_FALSE(co_await lockable_soon(locks, "k"));
    EXPECT_TRUE(co_await lockable_soon(locks, "other"));
    held.reset();
    EXPECT_EQ(locks.size(), 0U);
    EXPECT_TRUE(co_await lockable_soon(locks, "k"));
  }());
  EXPECT_EQ(locks.size(), 0U);
}

// A moved guard releases once, through its new owner; a default guard holds nothing.
TEST(KeyedLocks, MovedGuardReleasesOnce) {
  KeyedLocks locks;
  platform::block_on([&]() -> Task<void> {
    KeyedLocks::Guard idle;
    std::optional<KeyedLocks::Guard> moved;
    {
      auto guard = co_await locks.lock("k");
      moved.emplace(std::move(guard));
    }
    EXPECT_EQ(locks.size(), 1U);
    EXPECT_FALSE(co_await lockable_soon(locks, "k"));
    moved.reset();
    EXPECT_EQ(locks.size(), 0U);
    auto again = co_await locks.lock("k");
    EXPECT_FALSE(co_await lockable_soon(locks, "k"));
  }());
  EXPECT_EQ(locks.size(), 0U);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters,cppcoreguidelines-avoid-capturing-lambda-coroutines)
