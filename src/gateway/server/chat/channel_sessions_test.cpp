/*
 * Checks session keys, stop requests, the registry of running turns and the per-key turn locks.
 * The first two use tables of inputs and expected results. The registry test walks one key through
 * replacement, cancel and force cancel, and the lock test runs three coroutines and inspects the
 * order in which they started and ended.
 */
#include "gateway/server/chat/channel_sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

// Coroutine lambdas here are awaited by the block_on call that runs them.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using gateway::server::ActiveChannelSessions;
using gateway::server::channel_session_key;
using gateway::server::read_stop_request;
using gateway::server::SessionTurnLocks;

// The account is itself called "main", so "feishu:main:oc_7" holds an account name, while the last
// part of "feishu:main:main" comes from the scope. "Main" is not the scope "main", since the
// comparison is case-sensitive, and falls to the full form.
TEST(ChannelSessionKey, FollowsTheScopeAndThread) {
  struct Case {
    std::string scope;
    std::optional<std::string> thread;
    std::string key;
  } cases[] = {
      {"per-account-channel-peer", std::nullopt, "feishu:main:oc_7"},
      {"per-account-channel-peer", " t1 ", "feishu:main:oc_7: t1 "},
      {"per-account-channel-peer", " \t", "feishu:main:oc_7"},
      {"anything", "t1", "feishu:main:oc_7:t1"},
      {"per-channel-peer", std::nullopt, "feishu:oc_7"},
      {"per-channel-peer", "t1", "feishu:oc_7:t1"},
      {"main", "t1", "feishu:main:main"},
      {"Main", std::nullopt, "feishu:main:oc_7"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channel_session_key("feishu", "main", "oc_7", c.thread, c.scope), c.key) << c.scope;
  // The message form must take both the chat and the thread from the message.
  channel::Message m;
  m.chat_id = "u1";
  m.thread_id = "th";
  EXPECT_EQ(gateway::server::message_session_key("weixin", "a", m, "per-account-channel-peer"),
            "weixin:a:u1:th");
}

// The numeric thread id still makes a request, only without a thread; a numeric chat id, an array
// or a capitalised event type makes none.
TEST(ChannelStopRequest, ReadsOnlyCancelEventsWithAChat) {
  struct Case {
    std::string type;
    std::string data;
    bool request;
    bool force;
    std::optional<std::string> thread;
  } cases[] = {
      {"cancel", R"({"chat_id":"c"})", true, false, std::nullopt},
      {"force_cancel", R"({"chat_id":"c","thread_id":"t"})", true, true, "t"},
      {"cancel", R"({"chat_id":"c","thread_id":5})", true, false, std::nullopt},
      {"cancel", R"({"chat_id":5})", false, false, std::nullopt},
      {"cancel", R"(["c"])", false, false, std::nullopt},
      {"Cancel", R"({"chat_id":"c"})", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_stop_request(c.type, platform::json::parse(c.data));
    ASSERT_EQ(r.has_value(), c.request) << c.type << c.data;
    // Cases that expect no request have nothing further to compare.
    if (!r) continue;
    EXPECT_EQ(r->force, c.force);
    EXPECT_EQ(r->chat_id, "c");
    EXPECT_EQ(r->thread_id, c.thread);
  }
}

// Both turns use the key "k", so the second registration replaces the first, and the list of names
// shows which callbacks ran.
TEST(ActiveChannelSessions, CancelKeepsForceCancelRemovesAndTurnsClearOnlyTheirOwn) {
  ActiveChannelSessions active;
  std::vector<std::string> cancelled;
  EXPECT_FALSE(active.cancel("k"));
  auto first = active.register_turn("k", [&] { cancelled.push_back("first"); });
  auto second = active.register_turn("k", [&] { cancelled.push_back("second"); });
  EXPECT_TRUE(active.cancel("k"));
  EXPECT_EQ(cancelled, std::vector<std::string>{"second"});
  active.clear("k", first);  // the earlier turn ends: the later one stays registered
  EXPECT_TRUE(active.contains("k"));
  EXPECT_TRUE(active.force_cancel("k"));
  EXPECT_FALSE(active.contains("k"));
  EXPECT_FALSE(active.force_cancel("k"));
  // The force cancel already removed the entry, so the ending turn's own clear finds nothing and
  // changes nothing.
  active.clear("k", second);
  // One "second" comes from cancel and one from force_cancel; the repeated force_cancel found no
  // entry and called nothing.
  EXPECT_EQ(cancelled, (std::vector<std::string>{"second", "second"}));
}

// Two turns share the key "k" and a third uses another key, which shows both the waiting and the
// independence of keys.
TEST(SessionTurnLocks, RunTurnsOfOneKeyOneAtATime) {
  SessionTurnLocks locks;
  std::vector<std::string> order;
  // Key and name are taken by value so that they live in the coroutine frame after the spawning
  // statement has ended.
  auto turn = [&](std::string key, std::string name) -> platform::Task<void> {
    // The guard lives until the coroutine ends, so both marks of a turn are recorded while its key
    // is held.
    auto guard = co_await locks.lock(key);
    order.push_back(name + "+");
    // The pause suspends the turn with its lock held, giving the others a chance to run; without
    // it "a" could finish before "c" starts.
    co_await platform::sleep_ms(20);
    order.push_back(name + "-");
  };
  platform::block_on([&]() -> platform::Task<void> {
    platform::TaskGroup group;
    group.spawn(turn("k", "a"));
    group.spawn(turn("k", "b"));
    group.spawn(turn("other", "c"));
    co_await group.wait();
  }());
  // "c" runs beside "a"; "b" starts only after "a" ended.
  auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(pos("a-"), pos("b+"));
  EXPECT_LT(pos("c+"), pos("a-"));
  // With all turns finished, no entry for either key may remain.
  EXPECT_EQ(locks.size(), 0U);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
