#include "gateway/server/chat/dm_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/value.hpp"

namespace {

using gateway::server::ChannelStateStore;
using gateway::server::configured_dm_policy;

TEST(DmPolicy, PersistedAccountThenConfigurationThenPairing) {
  ChannelStateStore store("/nonexistent/channels.json");  // memory only: nothing is saved here
  EXPECT_EQ(configured_dm_policy(store, "weixin", "a"), "pairing");

  gateway::server::PersistedChannelState state{"feishu", channel::default_config(), {}};
  state.config.accounts["main"] = platform::json::parse(R"({"dmPolicy":"allowlist"})");
  state.config.accounts["cfg"] = platform::json::parse(R"({"dm_policy":" Open "})");
  state.config.accounts["bad"] = platform::json::parse(R"({"dm_policy":7})");
  state.accounts.push_back({"main", platform::json::parse(R"({"secret":"s"})"), true});        // sets none
  state.accounts.push_back({"main", platform::json::parse(R"({"dm_policy":"open"})"), true});  // later entry
  state.accounts.push_back({"cfg", platform::json::parse(R"("not an object")"), true});
  store.put(state);

  EXPECT_EQ(configured_dm_policy(store, "feishu", "main"), "open");
  EXPECT_EQ(configured_dm_policy(store, "feishu", "cfg"), " Open ");  // as stored
  EXPECT_EQ(configured_dm_policy(store, "feishu", "bad"), "pairing");
  EXPECT_EQ(configured_dm_policy(store, "feishu", "unknown"), "pairing");
  EXPECT_EQ(configured_dm_policy(store, "weixin", "main"), "pairing");
}

}  // namespace
