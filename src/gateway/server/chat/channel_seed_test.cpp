/*
 * Checks the seeding of channel states at two levels. The first test feeds configuration text to
 * channel_states_from_config and compares the resulting states as JSON text. The second writes a
 * real tarnwick.json into a temporary directory and runs the whole seeding task against a store
 * that already holds one channel.
 */
#include "gateway/server/chat/channel_seed.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/json/value.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace {

namespace fs = std::filesystem;
using gateway::server::channel_states_from_config;

// Comparing written text also pins the key order and shows that unset optional keys are left out,
// not written as null.
std::string states_json(const std::string& config) {
  boost::json::array out;
  for (const auto& s : channel_states_from_config(platform::json::parse(config))) out.push_back(s.to_json());
  return platform::json::write(out);
}

// In the Weixin case the section has no app_id, so no "default" account appears; "b" inherits the
// secret but finds no app_id anywhere and is dropped. The last two cases yield no state: one has
// incomplete sections, the other an array where the channels object belongs.
TEST(ChannelSeed, ReadsSnakeAndCamelCaseSections) {
  struct Case {
    std::string config;
    std::string states;
  } cases[] = {
      {R"({"channels":{"feishu":{"appId":"cli","app_secret":"s","groupPolicy":"open","allowFrom":["u"]}}})",
       R"([{"channel_id":"feishu","config":{"enabled":true,"accounts":{"default":{"app_id":"cli","app_secret":"s",)"
       R"("domain":"feishu","connection_mode":"webhook","dm_policy":"pairing","enabled":true}},)"
       R"("global_settings":{"group_policy":"open","allow_from":["u"]}},"accounts":[{"account_id":"default",)"
       R"("config":{"app_id":"cli","app_secret":"s","domain":"feishu","connection_mode":"webhook",)"
       R"("dm_policy":"pairing","enabled":true},"auto_start":true}]}])"},
      // Section keys are defaults for listed accounts; an account lacking required settings is left out.
      {R"({"channels":{"weixin":{"appSecret":"sec","token":"t","accounts":{"a":{"app_id":"wx","apiBaseUrl":"http://x"},)"
       R"("b":{"token":"only"}}}}})",
       R"([{"channel_id":"weixin","config":{"enabled":true,"accounts":{"a":{"app_id":"wx","app_secret":"sec",)"
       R"("token":"t","enabled":true,"api_base_url":"http://x"}},"global_settings":{}},"accounts":[{"account_id":"a",)"
       R"("config":{"app_id":"wx","app_secret":"sec","token":"t","enabled":true,"api_base_url":"http://x"},)"
       R"("auto_start":true}]}])"},
      // A disabled section keeps its accounts in the configuration but starts none.
      {R"({"channels":{"weixin":{"enabled":false,"app_id":"wx","app_secret":"s","token":"t"}}})",
       R"([{"channel_id":"weixin","config":{"enabled":false,"accounts":{"default":{"app_id":"wx","app_secret":"s",)"
       R"("token":"t","enabled":false}},"global_settings":{}},"accounts":[]}])"},
      {R"({"channels":{"feishu":{"app_id":" "},"weixin":{"app_id":"wx"}}})", "[]"},
      {R"({"channels":[]})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(states_json(c.config), c.states) << c.config;
}

TEST(ChannelSeed, FillsOnlyChannelsTheStoreLacks) {
  // Runs the task on a prepared directory and checks which channels it adds.
  std::string tmpl = (fs::temp_directory_path() / "tw-seed-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // the directory name is read from it afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string root = tmpl;
  // The path comes from the same layout helpers the seeding code uses, so the test does not depend
  // on where they place the file.
  std::string path = trelmont::ostrane::product_artifact(
      trelmont::ostrane::suite_root_for_workspace_root(root), "tarnwick", "tarnwick.json");
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the task reads it.
  std::ofstream(path) << R"({"channels":{"feishu":{"app_id":"a","app_secret":"s"},)"
                         R"("weixin":{"app_id":"w","app_secret":"s","token":"t"}}})";
  gateway::server::ChannelStateStore store(root + "/channels.json");
  // This entry has no accounts while the file offers a complete Weixin section, so any overwrite
  // would show up as an account.
  store.put({"weixin", channel::default_config(), {}});
  platform::block_on(gateway::server::seed_channel_state_from_tarnwick_config(&store, root, root));
  auto states = store.list_states();
  // Weixin comes first because it was put first; seeding appends Feishu behind it, although Feishu
  // is built first.
  ASSERT_EQ(states.size(), 2U);
  EXPECT_EQ(states[0].channel_id, "weixin");
  EXPECT_TRUE(states[0].accounts.empty());  // the stored state is kept whole
  EXPECT_EQ(states[1].channel_id, "feishu");
  EXPECT_EQ(states[1].accounts.size(), 1U);
  EXPECT_FALSE(fs::exists(root + "/channels.json"));  // memory only
  fs::remove_all(root);
}

}  // namespace
