/*
 * Checks ChannelStateStore against a real file: the exact JSON and file mode its saves leave, what
 * a failed load does to memory and disk, and which of two overlapping saves wins. The fixture
 * gives each test its own temporary directory, and the test builds a store on a path inside it and
 * drives the store's coroutines to their end with block_on. The file is read back as plain text,
 * so a change of field order or spacing fails a test too.
 */
#include "gateway/server/chat/channel_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/error.hpp"

// Coroutine lambdas here are awaited by the block_on call that runs them.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace fs = std::filesystem;
using gateway::server::ChannelStateStore;

class ChannelState : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so the template has to be a writable
    // string and `dir` is taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "tw-chstate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir + "/channels.json";
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) const { std::ofstream(path) << text; }
  std::string read() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir, path;
};

TEST_F(ChannelState, AccountsAndConfigurationsAreRecordedInOrder) {
  ChannelStateStore store(path);
  platform::block_on(store.load());
  // Loading without a file succeeds and creates none; the file first appears with a save.
  EXPECT_FALSE(fs::exists(path));
  platform::block_on([&]() -> platform::Task<void> {
    co_await store.save_account_runtime("weixin", "a", platform::json::parse(R"({"token":"s1"})"), true);
    co_await store.save_account_runtime("weixin", "b", boost::json::object(), true);
    co_await store.save_account_runtime("weixin", "a", boost::json::object(), false);  // moves to the end
    channel::ChannelConfig config;
    config.enabled = true;
    config.accounts["b"] = boost::json::object();
    // No account runtime is ever saved for feishu, so its "accounts" list stays empty although its
    // configuration names "b".
    co_await store.save_config("feishu", config);
    co_await store.save_config("weixin", config);  // drops "a"
  }());
  // weixin stays first, the place its first save gave it, although its configuration is written
  // after feishu's.
  EXPECT_EQ(
      read(),
      R"([{"channel_id":"weixin","config":{"enabled":true,"accounts":{"b":{}},"global_settings":{}},)"
      R"("accounts":[{"account_id":"b","config":{},"auto_start":true}]},)"
      R"({"channel_id":"feishu","config":{"enabled":true,"accounts":{"b":{}},"global_settings":{}},"accounts":[]}])");
  // The saved account configurations can hold tokens, so the file must be readable by its owner
  // alone.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  ChannelStateStore again(path);
  platform::block_on(again.load());
  EXPECT_EQ(again.list_states(), store.list_states());
  // Asking for an unknown channel yields the default configuration but must not add the channel to
  // the store.
  EXPECT_EQ(again.ensure_channel_state("other").config, channel::default_config());
  EXPECT_FALSE(again.contains("other"));
}

TEST_F(ChannelState, LoadFailuresKeepTheStoreAndTheFile) {
  // The closing brace is left off so that a case can either close the object early or append an
  // "accounts" field to it.
  const std::string state =
      R"({"channel_id":"w","config":{"enabled":false,"accounts":{},"global_settings":{}})";
  struct Case {
    std::string text;
    std::string cause;
  } cases[] = {
      {"{}", "Array::from_json: expected array"},
      {"[1]", "Expected object to deserialize PersistedChannelState"},
      {"[{}]", "Missing field config"},
      {"[" + state + "}]", "Missing field accounts"},
      {"[" + state + R"(,"accounts":[{"account_id":"x","config":1}]}])", "Missing field auto_start"},
      {"[" + state + R"(,"accounts":[{"account_id":"x","config":1,"auto_start":"yes"}]}])",
       "Bool::from_json: expected boolean"},
      {"[nope", ""},
  };
  for (const auto& c : cases) {
    write(c.text);
    ChannelStateStore store(path);
    // An entry put in before the load shows that a failed load does not clear what the store
    // already holds.
    store.put({"kept", channel::default_config(), {}});
    std::string failure;
    try {
      // Should load not throw, `failure` stays empty and the prefix check below fails.
      platform::block_on(store.load());
    } catch (const platform::Failure& e) {
      failure = e.message();
    }
    EXPECT_TRUE(failure.starts_with("Failed to load channel state from " + path + ": ")) << failure;
    EXPECT_NE(failure.find(c.cause), std::string::npos) << c.text << " -> " << failure;
    EXPECT_EQ(store.list_states().size(), 1U);
    // The damaged file was moved aside, not left for the next save to overwrite.
    EXPECT_FALSE(fs::exists(path));
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("channels.json.corrupt-")) ++aside;
      fs::remove(e.path());
    }
    EXPECT_EQ(aside, 1U) << c.text;
  }
}

TEST_F(ChannelState, OverlappingSavesLeaveTheLatest) {
  ChannelStateStore store(path);
  platform::block_on([&]() -> platform::Task<void> {
    platform::TaskGroup group;
    // Both saves are spawned before either is awaited; the one spawned second must be what the
    // file ends with.
    group.spawn(store.save_account_runtime("weixin", "a", boost::json::object(), true));
    group.spawn(store.save_account_runtime("weixin", "a", boost::json::object(), false));
    co_await group.wait();
  }());
  EXPECT_NE(read().find(R"("auto_start":false)"), std::string::npos) << read();
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
