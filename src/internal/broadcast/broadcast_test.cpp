/*
 * Exercises the log, its readers, sessions and the barrier, mostly as coroutines that block_on
 * runs to their end. Tests put items, yield so that woken tasks get a turn, and then compare what
 * the callbacks recorded. Callbacks write through references to locals, so each task group is
 * waited for before those locals go away. Session tests end with stop or a cancellation followed
 * by the group's wait, because the deferred flush runs only when the group ends.
 */
#include "internal/broadcast/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

using internal::broadcast::Barrier;
using internal::broadcast::Broadcast;
using internal::broadcast::Session;
using platform::Task;

namespace {

// A task that records when it has finished.
struct Probe {
  bool done = false;
  int value = -1;
};

// The log is taken by value, which copies only the handle, so later puts through the caller's
// handle reach this read. The probe is a reference and must outlive the task. A cancelled read
// leaves both fields untouched, since the await throws before either is set.
Task<void> read_into(Broadcast<int> log, std::int32_t index, Probe& probe) {
  probe.value = co_await log.read(index);
  probe.done = true;
}

TEST(Broadcast, ReadWaitsForItsIndexThroughEveryPut) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    log.put(10);
    // Declared before the group, so the probes outlive the tasks that write to them.
    Probe below, at_end, beyond, negative;
    platform::TaskGroup group;
    group.spawn(read_into(log, 0, below));
    EXPECT_TRUE(below.done);  // an existing item is returned without suspending
    EXPECT_EQ(below.value, 10);
    group.spawn(read_into(log, 1, at_end));
    group.spawn(read_into(log, 2, beyond));
    group.spawn(read_into(log, -1, negative));
    co_await platform::yield_now();
    EXPECT_FALSE(at_end.done);
    log.put(11);
    co_await platform::yield_now();
    EXPECT_TRUE(at_end.done);
    EXPECT_EQ(at_end.value, 11);
    EXPECT_FALSE(beyond.done);  // woken by the put, went back to waiting
    log.put(12);
    co_await platform::yield_now();
    EXPECT_TRUE(beyond.done);
    EXPECT_EQ(beyond.value, 12);
    EXPECT_FALSE(negative.done);
    group.cancel();  // a negative index waits until its task is cancelled
    co_await group.wait();
    EXPECT_FALSE(negative.done);
  };
  platform::block_on(body());
}

TEST(Broadcast, ListenForeverFromStartOrFromTheEndAndEndsWithTheCallbacksError) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    for (int i : {0, 1, 2}) log.put(i);
    std::vector<int> from_start, from_end;
    auto a = [&](const int& v) -> Task<void> {
      from_start.push_back(v);
      co_return;
    };
    auto b = [&](const int& v) -> Task<void> {
      from_end.push_back(v);
      co_return;
    };
    platform::TaskGroup group;
    group.spawn(log.listen_forever(a, true));
    // This listener takes its position when it starts, after three puts, so it begins at index 3
    // and first receives the item put below.
    group.spawn(log.listen_forever(b, false));
    co_await platform::yield_now();
    EXPECT_EQ(from_start, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(from_end.empty());
    log.put(3);
    co_await platform::yield_now();
    EXPECT_EQ(from_start, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(from_end, (std::vector<int>{3}));
    // Not registered readers: flush never calls them.
    co_await log.flush();
    EXPECT_EQ(from_end, (std::vector<int>{3}));
    group.cancel();
    co_await group.wait();

    // Accepts item 0 and throws on item 1, so the listener ends there although items 2 and 3 are
    // already in the log. Being awaited directly, it passes the error straight to the catch below.
    auto failing = [](const int& v) -> Task<void> {
      if (v == 1) throw platform::Failure("item 1");
      co_return;
    };
    try {
      co_await log.listen_forever(failing, true);
      ADD_FAILURE() << "listen_forever returned";
    } catch (const platform::Failure& f) {
      EXPECT_EQ(f.text(), "Failure(item 1)");
    }
  };
  platform::block_on(body());
}

// With five items in the log, the two readers start at 5 and 0. Positions are looked up in
// registration order, and nothing here runs the callbacks.
TEST(Broadcast, AddListenerStartsAtZeroOrAtTheLength) {
  Broadcast<int> log;
  for (int i = 0; i < 5; ++i) log.put(i);
  auto ignore = [](const int&) -> Task<void> { co_return; };
  log.add_listener(ignore, false);
  log.add_listener(ignore, true);
  EXPECT_EQ(log.position(0), 5);
  EXPECT_EQ(log.position(1), 0);
}

TEST(Broadcast, FlushKeepsAFailingReaderAtItsItemAndRaisesTheFirstError) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    std::vector<std::string> got;
    int failures_left = 1;
    auto first = [&](const int& v) -> Task<void> {
      // The counter is touched only for item 1, because the left side is tested first. The first
      // flush sees 1 and throws; the second sees 0 and lets the item through.
      if (v == 1 && failures_left-- > 0) throw platform::Failure("first on 1");
      got.push_back("first " + std::to_string(v));
      co_return;
    };
    auto second = [&](const int& v) -> Task<void> {
      co_await platform::yield_now();  // callbacks may suspend
      got.push_back("second " + std::to_string(v));
    };
    // With no co_await or co_return this lambda is a plain function, so it throws during the call,
    // before a task exists. The flush still catches that, because it makes the call inside the
    // coroutine it hands to failure_of.
    auto third = [&](const int&) -> Task<void> { throw platform::Failure("third"); };
    log.add_listener(first, true);
    log.add_listener(second, true);
    log.add_listener(third, true);
    log.put(0);
    log.put(1);
    try {
      co_await log.flush();
      ADD_FAILURE() << "flush returned";
    } catch (const platform::Failure& f) {
      EXPECT_EQ(f.text(), "Failure(first on 1)");  // only the first failing reader's error
    }
    // The first reader took item 0 and stays at 1, the second took both items, and the third never
    // got past 0. One reader's failure doesn't hold back those after it.
    EXPECT_EQ(log.position(0), 1);
    EXPECT_EQ(log.position(1), 2);
    EXPECT_EQ(log.position(2), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"first 0", "second 0", "second 1"}));
    got.clear();
    try {
      // Now the first reader takes item 1, the second has nothing left, and the third fails on
      // item 0 again, so its error is the first one of this flush.
      co_await log.flush();
    } catch (const platform::Failure& f) {
      EXPECT_EQ(f.text(), "Failure(third)");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first 1"}));  // the failed item is offered again
  };
  platform::block_on(body());
}

TEST(Broadcast, ItemPutDuringFlushReachesTheCurrentAndLaterReadersOnly) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    std::vector<std::string> got;
    auto a = [&](const int& v) -> Task<void> {
      got.push_back("a" + std::to_string(v));
      co_return;
    };
    auto b = [&](const int& v) -> Task<void> {
      got.push_back("b" + std::to_string(v));
      // The put happens while the flush is serving this reader. Its loop checks the log again
      // after each item and finds index 1, and the third reader then sees both items; the first
      // has already been passed.
      if (v == 0) log.put(1);
      co_return;
    };
    auto c = [&](const int& v) -> Task<void> {
      got.push_back("c" + std::to_string(v));
      co_return;
    };
    log.add_listener(a, true);
    log.add_listener(b, true);
    log.add_listener(c, true);
    log.put(0);
    co_await log.flush();
    EXPECT_EQ(got, (std::vector<std::string>{"a0", "b0", "b1", "c0", "c1"}));
    // The late item isn't lost to the first reader: its position still points at index 1, where
    // another flush would resume.
    EXPECT_EQ(log.position(0), 1);
  };
  platform::block_on(body());
}

// A reader that skips a range is never given those items, whether they were put before it runs, while its
// session serves it or before the final flush; the items outside the range reach it in order.
TEST(Broadcast, AReaderSkippingARangeIsGivenEverythingElseInOrder) {
  struct Case {
    std::int32_t first, count, before;  // `before`: items put before the session starts
    std::vector<int> expected;
  };
  // Eight items, 0 to 7, go through each case. Skipping 3 from 1 passes over 1, 2 and 3; a count
  // of 0 skips nothing; skipping 8 from 0 leaves nothing to deliver; and 5 from 6 reaches beyond
  // the end, so delivery stops after 5.
  const Case cases[] = {
      {1, 3, 5, {0, 4, 5, 6, 7}}, {1, 0, 5, {0, 1, 2, 3, 4, 5, 6, 7}}, {0, 8, 2, {}},
      {2, 4, 1, {0, 1, 6, 7}},    {6, 5, 3, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto body = [&c]() -> Task<void> {
      Broadcast<int> log;
      std::vector<int> got, all;
      log.add_listener_skipping(
          [&got](const int& v) -> Task<void> {
            co_await platform::yield_now();
            got.push_back(v);
          },
          c.first, c.count);
      log.add_listener(
          [&all](const int& v) -> Task<void> {
            all.push_back(v);
            co_return;
          },
          true);
      std::vector<int> before(static_cast<std::size_t>(c.before));
      // Each value equals its index, so the expected lists can be read as indices too. The puts
      // after the session starts carry on from this count.
      for (int k = 0; k < c.before; ++k) before[static_cast<std::size_t>(k)] = k;
      log.put_all(before.begin(), before.end());
      int next = c.before;
      platform::TaskGroup group;
      auto session = co_await log.spawn_in(group);
      // Puts the items up to 6 while the session runs, leaving 7 for the put just before the stop.
      // With 5 items put beforehand, this loop adds 5 and 6.
      for (; next < 7; ++next) {
        log.put(next);
        co_await platform::yield_now();
      }
      log.put(next);  // just before the stop: for the final flush
      session.stop();
      co_await group.wait();
      EXPECT_EQ(got, c.expected) << c.first << " " << c.count;
      // The second reader skips nothing, which shows that a skipped range belongs to one reader
      // and leaves the log itself whole.
      EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    };
    platform::block_on(body());
  }
}

// Runs lent whole sit between the items put one at a time at their places, for indexing, reading and readers.
TEST(Broadcast, LentRunsAreReadInPlaceBetweenTheItemsPut) {
  Broadcast<int> log;
  std::vector<int> seen;
  log.add_listener(
      [&seen](const int& v) -> Task<void> {
        seen.push_back(v);
        co_return;
      },
      true);
  // Each value equals its index, so a wrong piece or offset shows up at once. Items 0, 4, 8 and 9
  // are stored by the log itself; index 9 falls in the piece that starts at 8, whose own items
  // start at slot 2, so it reads slot 3. The empty run adds no piece.
  log.put(0);
  log.put_shared(std::vector<int>{1, 2, 3});
  log.put(4);
  log.put_shared(std::vector<int>{});
  log.put_shared(std::vector<int>{5});
  log.put_shared(std::vector<int>{6, 7});
  log.put(8);
  log.put(9);
  ASSERT_EQ(log.size(), 10u);
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i], static_cast<int>(i));
  // The lambda is a temporary that lives to the end of this statement, and block_on finishes the
  // coroutine within it, so the captured references stay valid.
  platform::block_on([&]() -> Task<void> {
    EXPECT_EQ(co_await log.read(6), 6);
    co_await log.flush();
  }());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// With no readers the barrier has a target of 0 and is open already, so spawn_in doesn't wait for
// an arrival that could never come.
TEST(Broadcast, SpawnInWithoutReadersReturnsAtOnce) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    platform::TaskGroup group;
    auto session = co_await log.spawn_in(group);
    EXPECT_FALSE(session.stopped());
    session.stop();
    session.stop();  // a second stop changes nothing
    EXPECT_TRUE(session.stopped());
    co_await group.wait();
  };
  platform::block_on(body());
}

TEST(Broadcast, SessionServesItsReadersAndTheFinalFlushTheRest) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    std::vector<std::vector<int>> got(4);
    // Builds one callback per reader. The number is captured by copy because the parameter is gone
    // once this factory returns, while the callback reads it later, after a suspension.
    auto reader = [&](int k) {
      return [&got, k](const int& v) -> Task<void> {
        co_await platform::yield_now();
        got[k].push_back(v);
      };
    };
    for (int k = 0; k < 3; ++k) log.add_listener(reader(k), true);
    log.put(0);
    platform::TaskGroup group;
    auto session = co_await log.spawn_in(group);
    // The session took its readers when it was spawned, so this one stays at position 0 until the
    // group ends and then gets all six items from the flush.
    log.add_listener(reader(3), true);  // not this session's: served by the final flush
    for (int i = 1; i < 5; ++i) {
      log.put(i);
      co_await platform::yield_now();
    }
    log.put(5);  // put just before stop: reaches every reader through the final flush
    session.stop();
    co_await group.wait();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(got[k], (std::vector<int>{0, 1, 2, 3, 4, 5})) << "reader " << k;
  };
  platform::block_on(body());
}

TEST(Broadcast, StopLetsASlowCallbackFinishAndNeverDeliversAnItemTwice) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    std::vector<std::string> got;
    platform::Event release;
    // Holds item 0 open until the event fires, so the stop can arrive in the middle of a delivery.
    // Item 1 passes without waiting.
    auto slow = [&](const int& v) -> Task<void> {
      got.push_back("start " + std::to_string(v));
      if (v == 0) co_await release.wait();
      got.push_back("end " + std::to_string(v));
    };
    log.add_listener(slow, true);
    platform::TaskGroup group;
    auto session = co_await log.spawn_in(group);
    log.put(0);
    log.put(1);
    // Gives the reader task its turn to wake and enter the callback; without it the stop could
    // come before item 0 is started.
    co_await platform::yield_now();
    session.stop();  // the callback on item 0 is in flight
    auto releaser = [&]() -> Task<void> {
      co_await platform::sleep_ms(5);
      release.notify_all();
    };
    // The releaser needs its own group and must be started before the wait below: that wait
    // depends on the reader, which depends on the event. When the callback returns, the reader
    // moves to position 1 and ends, so the final flush begins with item 1.
    platform::TaskGroup side;
    side.spawn(releaser());
    co_await group.wait();
    co_await side.wait();
    EXPECT_EQ(got, (std::vector<std::string>{"start 0", "end 0", "start 1", "end 1"}));
    EXPECT_EQ(log.position(0), 2);
  };
  platform::block_on(body());
}

TEST(Broadcast, AFailingReaderGetsNothingMoreFromTheSessionButTheFailedItemAtTheEnd) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    std::vector<int> failing_got, steady_got;
    bool fail_once = true;
    auto failing = [&](const int& v) -> Task<void> {
      co_await platform::yield_now();
      if (v == 1 && fail_once) {
        // Cleared before the throw, so the same item succeeds when the final flush offers it
        // again.
        fail_once = false;
        throw platform::Failure("once");
      }
      failing_got.push_back(v);
    };
    auto steady = [&](const int& v) -> Task<void> {
      steady_got.push_back(v);
      co_return;
    };
    log.add_listener(failing, true);
    log.add_listener(steady, true);
    platform::TaskGroup group;
    auto session = co_await log.spawn_in(group);
    for (int i = 0; i < 4; ++i) {
      log.put(i);
      // Several turns per item, because the failing reader's callback suspends once itself after
      // the reader has been woken.
      for (int y = 0; y < 3; ++y) co_await platform::yield_now();
    }
    EXPECT_EQ(failing_got, (std::vector<int>{0}));  // ended at item 1
    EXPECT_EQ(steady_got, (std::vector<int>{0, 1, 2, 3}));
    session.stop();
    // The failed reader's position stayed at 1, so the flush gives it 1, 2 and 3. The steady
    // reader is already at 4 and receives nothing more.
    co_await group.wait();
    EXPECT_EQ(failing_got, (std::vector<int>{0, 1, 2, 3}));
  };
  platform::block_on(body());
}

TEST(Broadcast, ManyConcurrentReadersAndASlowOneEachReceiveEveryItemOnceInOrder) {
  auto body = []() -> Task<void> {
    constexpr int kReaders = 100, kItems = 500;
    Broadcast<int> log;
    // One list per ordinary reader and a last one for the slow reader, at index 100.
    std::vector<std::vector<int>> got(kReaders + 1);
    for (int k = 0; k < kReaders; ++k) {
      log.add_listener(
          [&got, k](const int& v) -> Task<void> {
            // Spreads the suspensions so that the readers drift apart: reader 0 yields at items 0,
            // 7 and 14, reader 3 at 4, 11 and 18.
            if ((v + k) % 7 == 0) co_await platform::yield_now();
            got[k].push_back(v);
          },
          true);
    }
    log.add_listener(
        [&got](const int& v) -> Task<void> {
          // Sleeps a millisecond on ten of the 500 items, so this reader can fall behind the
          // others and have items left for the final flush.
          co_await platform::sleep_ms(v % 50 == 0 ? 1 : 0);
          got[kReaders].push_back(v);
        },
        true);
    platform::TaskGroup group;
    auto session = co_await log.spawn_in(group);
    for (int i = 0; i < kItems; ++i) {
      log.put(i);
      // Yielding only on every third item lets puts pile up: 1, 2 and 3 are all added before the
      // next turn, so a reader can find several items after one wake-up.
      if (i % 3 == 0) co_await platform::yield_now();
    }
    session.stop();
    co_await group.wait();
    // Comparing with the full sequence catches a lost, repeated or misplaced item alike.
    std::vector<int> all(kItems);
    for (int i = 0; i < kItems; ++i) all[i] = i;
    for (int k = 0; k <= kReaders; ++k) EXPECT_EQ(got[k], all) << "reader " << k;
  };
  platform::block_on(body());
}

TEST(Broadcast, CancellingTheGroupEndsReadersAndStillFlushes) {
  auto body = []() -> Task<void> {
    Broadcast<int> log;
    std::vector<int> got;
    auto reader = [&](const int& v) -> Task<void> {
      got.push_back(v);
      co_return;
    };
    log.add_listener(reader, true);
    // The group lives inside this coroutine, so cancelling the outer task interrupts the sleep and
    // ends the inner group with it, which runs the deferred flush.
    auto turn = [&]() -> Task<void> {
      platform::TaskGroup group;
      auto session = co_await log.spawn_in(group);
      (void)session;
      co_await platform::sleep_ms(60'000);  // never stops the session itself
    };
    platform::TaskGroup outer;
    outer.spawn(turn());
    log.put(1);
    co_await platform::yield_now();
    outer.cancel();
    co_await outer.wait();
    // Exactly one delivery is expected whichever of the reader task and the flush makes it, since
    // both work from the same stored position.
    EXPECT_EQ(got, (std::vector<int>{1}));
  };
  platform::block_on(body());
}

TEST(Barrier, OpensAtItsTarget) {
  auto body = []() -> Task<void> {
    Barrier open(0);
    co_await open.wait();  // target 0: open from the start
    Barrier two(2);
    bool passed = false;
    auto waiter = [&]() -> Task<void> {
      co_await two.wait();
      passed = true;
    };
    platform::TaskGroup group;
    group.spawn(waiter());
    // One arrival of two leaves the barrier shut and wakes nobody, so the waiter is still held
    // after the yield. The second reaches the target and lets it through.
    two.arrive();
    co_await platform::yield_now();
    EXPECT_FALSE(passed);
    two.arrive();
    co_await group.wait();
    EXPECT_TRUE(passed);
  };
  platform::block_on(body());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
