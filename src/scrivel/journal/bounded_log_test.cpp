// The daemon's bounded log: the ring drops its oldest entries, and a reader that falls behind learns so.
#include "scrivel/journal/bounded_log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Lambda coroutines capture only where the call is awaited in the same statement (platform::block_on) (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace scrivel {
namespace {

TEST(BoundedLog, KeepsTheNewestEntriesAtGrowingIndexes) {
  struct Case {
    std::size_t capacity;
    int puts;
    std::uint64_t first;
    std::uint64_t end;
  };
  const std::vector<Case> cases{{3, 0, 0, 0}, {3, 2, 0, 2}, {3, 3, 0, 3}, {3, 7, 4, 7}, {0, 2, 1, 2}};
  for (const auto& c : cases) {
    BoundedLog<int> log(c.capacity);
    for (int i = 0; i < c.puts; ++i) log.put(i);
    EXPECT_EQ(log.first(), c.first) << c.capacity << "/" << c.puts;
    EXPECT_EQ(log.end(), c.end) << c.capacity << "/" << c.puts;
    for (auto i = c.first; i < c.end; ++i) EXPECT_EQ(log.get(i), static_cast<int>(i));
    EXPECT_EQ(log.get(c.end), std::nullopt);
    if (c.first > 0) EXPECT_EQ(log.get(c.first - 1), std::nullopt);
  }
  EXPECT_EQ(BoundedLog<int>().capacity(), 10000u);
}

TEST(BoundedLog, ReaderWaitsForTheNextPut) {
  platform::block_on([]() -> platform::Task<void> {
    BoundedLog<std::string> log(4);
    auto quiet = co_await next_within(log, 0, 20);
    EXPECT_FALSE(quiet.item);
    EXPECT_FALSE(quiet.behind);

    platform::TaskGroup group;
    auto got = std::make_shared<std::optional<std::string>>();
    group.spawn([](BoundedLog<std::string> l, auto out) -> platform::Task<void> {
      *out = co_await l.read(0);
    }(log, got));
    co_await platform::sleep_ms(10);
    EXPECT_FALSE(*got);
    log.put("a");
    co_await group.wait();
    EXPECT_EQ(*got, "a");
    auto step = co_await next_within(log, 0, 20);
    EXPECT_EQ(step.item, "a");
  }());
}

// A reader waiting past the end while the ring overflows, and one whose index has already left the ring,
// both learn that they fell behind instead of skipping the lost entries.
TEST(BoundedLog, ReaderThatFallsBehindIsTold) {
  platform::block_on([]() -> platform::Task<void> {
    BoundedLog<int> log(2);
    log.put(0);
    platform::TaskGroup group;
    auto step = std::make_shared<std::optional<LogStep<int>>>();
    group.spawn([](BoundedLog<int> l, auto out) -> platform::Task<void> {
      *out = co_await next_within(l, 1, 5000);
    }(log, step));
    co_await platform::sleep_ms(10);
    // One put would serve the waiting reader; these three are put before it runs, so index 1 is dropped.
    log.put(1);
    log.put(2);
    log.put(3);
    co_await group.wait();
    EXPECT_TRUE(*step && (*step)->behind && !(*step)->item);

    auto late = co_await next_within(log, 0, 20);
    EXPECT_TRUE(late.behind);
    auto kept = co_await next_within(log, 2, 20);
    EXPECT_FALSE(kept.behind);
    EXPECT_EQ(kept.item, 2);
  }());
}

}  // namespace
}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
