/*
 * Checks the chat security commands from message text to reply, first the parser alone and then
 * whole commands against a real runtime. The fixture gives each test its own temporary home, so
 * state files are really written and can be loaded again by a second runtime. Tokens and times are
 * fixed by the fixture, which lets replies be compared word for word.
 */
#include "security/commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Coroutine lambdas here are awaited by the block_on call that runs them.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace fs = std::filesystem;
using security::ChatScope;
using security::parse_security_chat_action;
using security::SecurityRuntime;

// Matching is case-sensitive and takes the whole word. An argument loses only its outer blanks, so
// the double space inside "tok  and more" is kept.
TEST(SecurityChatAction, ParsesExactWordsOnly) {
  struct Case {
    std::string text;
    int index;  // variant index, or -1 for no command
    std::string token;
  } cases[] = {
      {"  /pair\n", 0, ""},
      {"/pair now please", 0, ""},
      {"/PAIR", -1, ""},
      {"/pair-now", -1, ""},
      {"/pair-status", 1, ""},
      {"/pair-status:", -1, ""},
      {"/revoke-pair x", 2, ""},
      {"/approve", -1, ""},
      {"/approve   ", -1, ""},
      {"/approve  tok", 3, "tok"},
      {"/approve tok  and more ", 3, "tok  and more"},
      {"/approvals", 4, ""},
      {"pair", -1, ""},
  };
  for (const auto& c : cases) {
    auto action = parse_security_chat_action(c.text);
    // The assertion must come before the token check: it stops at the first wrong index and prints
    // the text that caused it.
    ASSERT_EQ(action ? static_cast<int>(action->index()) : -1, c.index) << c.text;
    if (const auto* approve = action ? std::get_if<security::Approve>(&*action) : nullptr)
      EXPECT_EQ(approve->token, c.token);
  }
}

// Holds one runtime over a fresh directory; a test may replace the runtime while home stays, which
// is how a restart is imitated.
class SecurityCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-seccmd-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home = tmpl;
    // Home and workspace are the same path, which leaves a single config candidate, and warnings
    // are dropped.
    runtime = platform::block_on(SecurityRuntime::create(home, home, [](const std::string&) {}));
  }
  void TearDown() override { fs::remove_all(home); }
  // Parses and runs one message as at time 100. The text must be a valid command, because the
  // action is dereferenced even after a failed expectation.
  std::string run(const ChatScope& scope, const std::string& text) {
    auto action = parse_security_chat_action(text);
    EXPECT_TRUE(action) << text;
    return platform::block_on(security::run_security_chat_action(
        runtime, scope, *action, [this] { return "tok-" + std::to_string(++tokens); }, 100));
  }
  std::string home;
  std::shared_ptr<SecurityRuntime> runtime;
  // Counts every token made, including one the runtime discards when it reuses a pending request.
  int tokens = 0;
};

// Follows one pairing from request to approval, reload and revocation, with a second chat that
// must stay unaffected.
TEST_F(SecurityCommands, PairingNeedsTheOperator) {
  ChatScope chat{"weixin", "a", "u1", std::nullopt};
  ChatScope other{"weixin", "a", "u2", std::nullopt};
  std::string reply = run(chat, "/pair");
  EXPECT_NE(reply.find("Pairing requested for weixin/a/u1."), std::string::npos) << reply;
  EXPECT_NE(reply.find("Token: `tok-1`"), std::string::npos) << reply;
  // This call makes tok-2, yet the reply must still show tok-1.
  EXPECT_EQ(run(chat, "/pair"), reply);  // the pending request is reused
  EXPECT_FALSE(runtime->is_paired("weixin", "a", "u1"));
  // The chat cannot approve its own pairing request, nor another chat's tokens.
  EXPECT_EQ(run(chat, "/approve tok-1"), "Approval token not found: `tok-1`");
  EXPECT_EQ(run(chat, "/pair-status"), "Pairing status: not approved for weixin/a/u1");
  EXPECT_EQ(run(chat, "/approvals"), "Pending approvals:\n- `tok-1` channel.pair weixin:a:u1");

  auto paired = platform::block_on(runtime->approve_pairing_request("tok-1", 200));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->approved_at, 200);
  // The first approval erased the request, so the same token gives nothing the second time.
  EXPECT_FALSE(platform::block_on(runtime->approve_pairing_request("tok-1", 201)));
  EXPECT_EQ(run(chat, "/pair-status"), "Pairing status: approved for weixin/a/u1");
  EXPECT_EQ(run(chat, "/approvals"), "No pending approvals.");

  // Survives a restart.
  runtime = platform::block_on(SecurityRuntime::create(home, home, [](const std::string&) {}));
  EXPECT_TRUE(runtime->is_paired("weixin", "a", "u1"));
  // Revoking u2 finds no record and must leave the pairing of u1 in place for the next line.
  EXPECT_EQ(run(other, "/revoke-pair"), "No pairing found for weixin/a/u2");
  EXPECT_EQ(run(chat, "/revoke-pair"), "Pairing revoked for weixin/a/u1");
  EXPECT_FALSE(runtime->is_paired("weixin", "a", "u1"));
}

// The same chat with and without a thread forms two scopes: feishu:main:oc_7:t1 and
// feishu:main:oc_7.
TEST_F(SecurityCommands, ApprovalsBelongToTheirChatScope) {
  ChatScope thread{"feishu", "main", "oc_7", "t1"};
  ChatScope chat{"feishu", "main", "oc_7", std::nullopt};
  platform::block_on(
      runtime->request_approval("job-tok", "job.force_stop", "job-9", "feishu:main:oc_7:t1", 1));
  EXPECT_EQ(run(chat, "/approvals"), "No pending approvals.");
  EXPECT_EQ(run(thread, "/approvals"), "Pending approvals:\n- `job-tok` job.force_stop job-9");
  EXPECT_EQ(run(chat, "/approve job-tok"), "Approval token not found: `job-tok`");
  EXPECT_EQ(run(thread, "/approve job-tok"), "Approved token `job-tok` for job.force_stop job-9.");
  // Consuming needs the approved status, so this also proves that the failed attempt from the
  // plain chat did not use up the token.
  EXPECT_TRUE(
      platform::block_on(runtime->consume_approval("job.force_stop", "job-9", "feishu:main:oc_7:t1")));
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
