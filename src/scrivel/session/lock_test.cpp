#include "scrivel/session/lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using platform::Task;
using scrivel::ScrivelSessionLocks;

// The coroutines here are awaited by the test body that owns the locks and the log (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters,cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

// Holds the session's mutex across a few suspensions, noting when it enters and leaves.
Task<void> hold(ScrivelSessionLocks& locks, std::string id, std::string name, std::vector<std::string>& log) {
  auto guard = co_await locks.lock(id);
  log.push_back(name + "+");
  for (int i = 0; i < 3; ++i) co_await platform::yield_now();
  log.push_back(name + "-");
}

// Holders of one directory name run one after another; another session runs beside them; the ids are
// forgotten once released.
TEST(SessionLocks, SerialisePerSessionDirectory) {
  ScrivelSessionLocks locks;
  std::vector<std::string> log;
  platform::block_on([&]() -> Task<void> {
    platform::TaskGroup group;
    group.spawn(hold(locks, "a/b", "1", log));
    group.spawn(hold(locks, "a:b", "2", log));
    group.spawn(hold(locks, "other", "3", log));
    co_await group.wait();
  }());
  ASSERT_EQ(log.size(), 6u);
  auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  EXPECT_TRUE(at("1-") < at("2+") || at("2-") < at("1+"));
  EXPECT_LT(at("3+"), at("1-") > at("2-") ? at("1-") : at("2-"));
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters,cppcoreguidelines-avoid-capturing-lambda-coroutines)
