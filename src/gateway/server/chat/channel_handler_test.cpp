// The gateway's handling of chat messages against a test channel and a loopback fake model provider: the
// pairing road, the input checks, agent turns with their progress messages, the stored chat session and the
// channels' stop requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/testing.hpp"
#include "channel/testing.hpp"
#include "gateway/server/chat/channel_turns.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/testing.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "security/security.hpp"
#include "support/loop_wait.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace gateway::server;
using agent::testing::Call;
using agent::testing::text_reply;
using agent::testing::tool_reply;
using gateway::server::testing::local_options;
using gateway::server::testing::serve_during;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;
namespace json = platform::json;

// A channel under a given id that records what the gateway sends through it.
class TestChannel final : public channel::testing::QuietChannel<> {
 public:
  using QuietChannel::QuietChannel;
  // Holds accepted messages in sending order; a refused one never gets here, because send returns
  // before the push_back.
  std::vector<channel::Message> sent;
  // Read on each send, so a test can switch it on after the gateway is already serving.
  bool refuse = false;

  // Keeps the message alone; recipient and account are dropped, so tests can check message fields
  // but not where a message was addressed.
  Task<channel::Result<channel::SendResult>> send(std::string, channel::Message message,
                                                  std::optional<std::string>) override {
    if (refuse) co_return channel::ChannelError::send_message_failed("busy");
    sent.push_back(std::move(message));
    co_return channel::SendResult{};
  }
  // Claims to be running for whichever account is asked about, since run() registers the channel
  // without starting an account on it.
  bool is_running(const std::string&) const override { return true; }
};

// The fixed ids are what the tests look for later: "in-1" comes back as reply_to_id, and "chat-1"
// is the last part of session keys such as "weixin:acct:chat-1".
channel::Message inbound(std::string text, std::string chat = "chat-1") {
  channel::Message m;
  m.id = "in-1";
  m.chat_id = std::move(chat);
  m.sender_id = "user-1";
  m.text = std::move(text);
  return m;
}

// GoogleTest builds a new fixture for each test, so both directories are fresh per test but shared
// by the run() calls inside one. Calling run() twice therefore acts as a restart of the gateway
// over the same stored state.
class ChannelHandler : public ::testing::Test {
 protected:
  support::TempHome home;
  // The gateway's working directory, kept apart from the home so that tests can tell which of the
  // two a product file was read from.
  testsupport::TempDir work;

  // Writes the provider and the product file under the home. The raw string pieces put two blanks
  // on either side of the model, so the stored value is "  fake/m  " and tests expecting "fake/m"
  // also prove that it is trimmed.
  void configure(const std::string& base_url, const std::string& primary = "fake/m") {
    const auto product = home.path() + "/.ostrane/products/tarnwick";
    support::write_fake_provider(home.path(), base_url);
    support::write_file(product + "/tarnwick.json",
                        R"({"agents":{"defaults":{"model":{"primary":"  )" + primary + R"(  "}}}})");
  }

  // Serves a gateway with a test channel under `channel_id` while `body` runs.
  void run(const std::string& channel_id,
           const std::function<Task<void>(Gateway&, TestChannel&, FakeHttpServer&)>& body) {
    // The order matters: the fake server must be up before its address can go into the
    // configuration, and that is written before the gateway is created. A second run() in the same
    // test writes the file again with its own server's address.
    support::with_fake_server([&](FakeHttpServer& server) -> Task<void> {
      configure(server.url() + "/v1");
      auto gw = co_await Gateway::create(local_options(home.path(), work.path()));
      // Shared with the registry; this copy lives in the coroutine frame and keeps the reference
      // given to body valid until serving ends.
      auto test_channel = std::make_shared<TestChannel>(channel_id);
      gw->channel_manager().registry().register_channel(test_channel);
      co_await serve_during(gw, [&] { return body(*gw, *test_channel, server); });
    });
  }
};

// Returns status and body together, so a test can check a refusal's code along with its error
// text. The client stays in the coroutine frame until the body has been read.
Task<std::pair<int, std::string>> post(const Gateway& gw, const std::string& path, const std::string& body) {
  platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
  auto r = co_await client.request(platform::http::Method::Post, path, body,
                                   {{"Authorization", "Bearer " + gw.auth_token()}});
  const int status = r.status();
  co_return std::pair{status, co_await r.text()};
}

// Gives the body alone; a failed request shows up as a text that lacks what the test searches for.
Task<std::string> get(const Gateway& gw, const std::string& path) {
  platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
  auto r = co_await client.request(platform::http::Method::Get, path, std::string(),
                                   {{"Authorization", "Bearer " + gw.auth_token()}});
  co_return co_await r.text();
}

// Cuts the token out from between the backticks. The marker is 8 characters long, so "Token:
// `abc`" starts the cut at 8, finds the closing backtick at 11 and yields "abc". A reply without
// the marker gives an empty string, which then fails the caller's length check.
std::string token_of(const std::string& reply) {
  auto start = reply.find("Token: `");
  if (start == std::string::npos) return {};
  start += 8;
  return reply.substr(start, reply.find('`', start) - start);
}

// Follows one chat through its states: unpaired, request pending, approved, and revoked after a
// restart. The steps build on each other, as the token from "/pair" is used in all the approval
// attempts but the one with an unknown token.
TEST_F(ChannelHandler, PairingRoadFromRefusalToAnAgentAnswerAndBackAfterARestart) {
  run("weixin", [&](Gateway& gw, TestChannel&, FakeHttpServer& model) -> Task<void> {
    const auto required =
        "This conversation requires pairing under dmPolicy=pairing. Use `/pair` to approve this chat before "
        "sending normal messages.";
    // The answer goes back the other way: it comes from the account, stays in the same chat and
    // points at the message it replies to.
    auto first = co_await gw.chat_http().handle_message("weixin", "acct", inbound("hello"));
    EXPECT_EQ(first.text, required);
    EXPECT_EQ(first.reply_to_id, "in-1");
    EXPECT_EQ(first.sender_id, "acct");
    EXPECT_EQ(first.chat_id, "chat-1");

    // The blanks and the newline check that a command is still recognised with whitespace around
    // it.
    auto pair = co_await gw.chat_http().handle_message("weixin", "acct", inbound("  /pair\n"));
    const auto token = token_of(pair.text);
    EXPECT_EQ(token.size(), 36u) << pair.text;
    // A pending request opens nothing; the chat gets the same refusal until somebody approves it.
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("hello"))).text, required);
    // The chat cannot approve its own pairing request, nor can another chat.
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("/approve " + token))).text,
              "Approval token not found: `" + token + "`");
    EXPECT_EQ(
        (co_await gw.chat_http().handle_message("weixin", "acct", inbound("/approve " + token, "other")))
            .text,
        "Approval token not found: `" + token + "`");
    // The token is still listed here, so the two failed "/approve" attempts did not use up the
    // request.
    EXPECT_NE((co_await get(gw, "/v1/security/pairings")).find(token), std::string::npos);

    // An unknown token answers 404 and leaves the real request alone, as the approval that follows
    // still succeeds.
    auto unknown = co_await post(gw, "/v1/security/pairings/approve", R"({"token":"nope"})");
    EXPECT_EQ(unknown.first, 404);
    EXPECT_NE(unknown.second.find("pairing_request_not_found"), std::string::npos);
    auto approved = co_await post(gw, "/v1/security/pairings/approve", R"({"token":")" + token + R"("})");
    EXPECT_EQ(approved.first, 200) << approved.second;

    // The first model reply queued in this test, as the earlier messages were answered without the
    // model. Its two streamed pieces join to "Hi there".
    model.push(text_reply({"Hi ", "there"}));
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("hello"))).text, "Hi there");
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("/pair-status"))).text,
              "Pairing status: approved for weixin/acct/chat-1");
    // Approving took the request off the pending list rather than just marking it.
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("/approvals"))).text,
              "No pending approvals.");
    struct stat st{};
    // Checked after the approval, when there is a pairing to store. The mask drops the file type
    // bits from st_mode, leaving the permissions: read and write for the owner, nothing for group
    // or others.
    EXPECT_EQ(::stat(security::persisted_state_path(home.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  });
  // The pairing survives a restart of the gateway; revoking it closes the chat again.
  run("weixin", [&](Gateway& gw, TestChannel&, FakeHttpServer&) -> Task<void> {
    // Nothing is approved in this run, so the pairing can only have come from the state stored
    // under the shared home.
    EXPECT_TRUE(gw.security().is_paired("weixin", "acct", "chat-1"));
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("/revoke-pair"))).text,
              "Pairing revoked for weixin/acct/chat-1");
    // No model reply is queued in this run; the message has to be refused before a turn starts.
    EXPECT_NE((co_await gw.chat_http().handle_message("weixin", "acct", inbound("hello")))
                  .text.find("requires pairing"),
              std::string::npos);
  });
}

TEST_F(ChannelHandler, InputChecksAnswerBeforeAnyModelCall) {
  run("weixin", [&](Gateway& gw, TestChannel&, FakeHttpServer& model) -> Task<void> {
    // Approves directly, without the token exchange, because an unpaired chat would be answered
    // with the pairing refusal instead.
    co_await gw.security().approve_pairing("weixin", "acct", "chat-1", 0);
    channel::Attachment file;
    file.id = "key-1";
    struct Case {
      std::string text, type;
      bool attachment;
      std::string_view reply;
    };
    // Whitespace alone counts as empty. In the last row the text is empty too, but the attachment
    // decides, so the reply is the one for attachments even though the type says "text".
    const Case cases[] = {
        {" \t\r\n", "text", false, kEmptyMessageReply},
        {"look at this", "image", true, kSavedAttachmentsReply},
        {"", "text", true, kSavedAttachmentsReply},
    };
    for (const auto& c : cases) {
      auto m = inbound(c.text);
      m.message_type = c.type;
      if (c.attachment) m.attachments.push_back(file);
      EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", m)).text, c.reply) << c.type;
    }
    // One check after the loop covers all three cases, since the fake server keeps the requests it
    // received.
    EXPECT_TRUE(model.requests().empty());
  });
}

// Plays the same script on both channels, so the differing progress messages come from the channel
// id alone.
TEST_F(ChannelHandler, FeishuTurnAnnouncesItsStagesAndWeixinOnlyReplies) {
  for (const std::string channel_id : {"feishu", "weixin"}) {
    run(channel_id, [&](Gateway& gw, TestChannel& ch, FakeHttpServer& model) -> Task<void> {
      co_await gw.security().approve_pairing(channel_id, "acct", "chat-1", 0);
      // The first model reply asks for a tool and the second is fetched once the tool has run,
      // which is why two requests are expected below.
      model.push(tool_reply({Call{"call_1", "write_to_file", R"({"path":"note.txt","content":"x"})"}}));
      model.push(text_reply({"Wrote ", "the note."}));
      auto reply = co_await gw.chat_http().handle_message(channel_id, "acct", inbound("write a note"));
      EXPECT_EQ(reply.text, "Wrote the note.");
      EXPECT_EQ(reply.message_type, "text");
      std::vector<std::string> stages;
      // The final answer is the return value of handle_message and does not pass through send, so
      // whatever the channel recorded must be progress.
      for (const auto& m : ch.sent) {
        EXPECT_EQ(m.message_type, "progress");
        EXPECT_EQ(m.reply_to_id, "in-1");
        stages.push_back(m.text);
      }
      if (channel_id == "feishu") {
        // "drafting" comes last here because the first text arrives in the second model reply,
        // after the tool call.
        EXPECT_EQ(stages, (std::vector<std::string>{"thinking", "tool", "drafting"}));
      } else {
        EXPECT_TRUE(stages.empty());
      }
      // The configured primary model, trimmed, chose the provider's model.
      CO_ASSERT_EQ(model.requests().size(), 2u);
      // The part before the slash picks the provider and is not sent: "fake/m" reaches it as "m".
      EXPECT_EQ(json::parse(model.requests()[0].body).at("model").as_string(), "m");
      // The key joins channel, account and chat, for example "feishu:acct:chat-1".
      const auto* entry = gw.sessions().get(channel_id + ":acct:chat-1");
      // The entry is dereferenced below, so a missing one has to end the test body here. A plain
      // ASSERT_TRUE uses return, which a coroutine does not allow.
      CO_ASSERT_TRUE(entry != nullptr);
      EXPECT_EQ(entry->model_override, "fake/m");
      EXPECT_EQ(entry->channel, channel_id);
      EXPECT_EQ(entry->cwd, work.path());
    });
  }
}

TEST_F(ChannelHandler, NextMessageResumesTheStoredConversationAndForceCancelForgetsIt) {
  run("weixin", [&](Gateway& gw, TestChannel&, FakeHttpServer& model) -> Task<void> {
    co_await gw.security().approve_pairing("weixin", "acct", "chat-1", 0);
    const std::string key = "weixin:acct:chat-1";
    model.push(text_reply({"one"}));
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("first"))).text, "one");
    // A copy, not a reference into the entry, because the entry is gone by the time the last
    // comparison needs the id.
    const auto id = gw.sessions().get(key)->session_id;
    model.push(text_reply({"two"}));
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("second"))).text, "two");
    EXPECT_EQ(gw.sessions().get(key)->session_id, id);
    // The second request carries both the user's earlier text and the model's answer to it, which
    // shows that the history was resumed and not just the id kept.
    const auto second_request = model.requests().back().body;
    EXPECT_NE(second_request.find("first"), std::string::npos);
    EXPECT_NE(second_request.find("one"), std::string::npos);

    // Other event types and letter cases change nothing; a cancel without a running turn neither.
    for (const std::string type : {"Force_cancel", "reaction.added", "cancel"}) {
      // With no turn running, a plain "cancel" has nothing to stop and keeps the stored
      // conversation, unlike the exact "force_cancel" sent after the loop.
      co_await gw.chat_http().handle_event(
          "weixin", "acct",
          channel::ChannelEvent{"weixin", "acct", type, boost::json::object{{"chat_id", "chat-1"}}, 0});
      EXPECT_NE(gw.sessions().get(key), nullptr) << type;
    }
    co_await gw.chat_http().handle_event(
        "weixin", "acct",
        channel::ChannelEvent{"weixin", "acct", "force_cancel", boost::json::object{{"chat_id", "chat-1"}},
                              0});
    EXPECT_EQ(gw.sessions().get(key), nullptr);
    model.push(text_reply({"three"}));
    EXPECT_EQ((co_await gw.chat_http().handle_message("weixin", "acct", inbound("third"))).text, "three");
    // The key is the same but the session id is new: the third message began a fresh conversation.
    EXPECT_NE(gw.sessions().get(key)->session_id, id);
  });
}

TEST_F(ChannelHandler, CancelStopsTheRunningTurnAtItsNextStep) {
  // "force_cancel" also forgets the chat's session at once, and the ending turn does not store it again.
  for (const std::string type : {"cancel", "force_cancel"}) {
    run("weixin", [&](Gateway& gw, TestChannel&, FakeHttpServer& model) -> Task<void> {
      co_await gw.security().approve_pairing("weixin", "acct", "chat-1", 0);
      // A message in a thread has its own session: the thread id is added as a fourth part of the
      // key.
      const std::string key = "weixin:acct:chat-1:t1";
      auto slow = tool_reply({Call{"call_1", "write_to_file", R"({"path":"a.txt","content":"x"})"}});
      // Holds the model's reply back for a second, so that the stop event arrives while the turn
      // is still waiting for it.
      slow.delay_ms = 1000;
      model.push(std::move(slow));
      auto message = inbound("write it");
      message.thread_id = "t1";
      std::optional<channel::Message> reply;
      platform::TaskGroup turn;
      // The lambda captures nothing and takes its inputs as parameters. Parameters live in the
      // coroutine frame, whereas captures would belong to the temporary lambda, which is gone
      // after this statement. gw and reply are held by reference and outlive the turn because
      // turn.wait() is awaited below.
      turn.spawn([](Gateway& g, channel::Message m, std::optional<channel::Message>& out) -> Task<void> {
        out = co_await g.chat_http().handle_message("weixin", "acct", std::move(m));
      }(gw, message, reply));
      // Waits for the turn to register itself; an event sent earlier would find no running turn to
      // stop.
      EXPECT_TRUE(co_await testsupport::loop_wait_until(
          [&gw, &key] { return gw.chat_http().active_channel_sessions().contains(key); }));
      co_await gw.chat_http().handle_event(
          "weixin", "acct",
          channel::ChannelEvent{"weixin", "acct", type,
                                boost::json::object{{"chat_id", "chat-1"}, {"thread_id", "t1"}}, 0});
      // A cancel leaves the registration to the turn, which removes it when it ends.
      EXPECT_EQ(gw.chat_http().active_channel_sessions().contains(key), type == "cancel");
      // The turn still ends in the normal way and returns a reply, so the checks on its outcome
      // have to come after this wait.
      co_await turn.wait();
      CO_ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->text, kNoTextReply);
      EXPECT_EQ(reply->thread_id, "t1");
      // A turn that went on would have sent the tool's result in a second request; one request
      // shows that it stopped before that step.
      EXPECT_EQ(model.requests().size(), 1u);
      EXPECT_FALSE(gw.chat_http().active_channel_sessions().contains(key));
      // A plain cancel keeps the conversation for the next message, while a forced one leaves no
      // entry even after the turn has ended.
      EXPECT_EQ(gw.sessions().get(key) != nullptr, type == "cancel");
    });
  }
}

TEST_F(ChannelHandler, FailedTurnNamesTheModelAndRefusedProgressIsOnlyLogged) {
  run("feishu", [&](Gateway& gw, TestChannel& ch, FakeHttpServer& model) -> Task<void> {
    co_await gw.security().approve_pairing("feishu", "acct", "chat-1", 0);
    // Stays on for the whole test, so progress sends fail in both turns; the first still has to
    // deliver its answer.
    ch.refuse = true;
    model.push(text_reply({"still fine"}));
    EXPECT_EQ((co_await gw.chat_http().handle_message("feishu", "acct", inbound("hi"))).text, "still fine");
    // A 400 from the provider makes the turn itself fail, in contrast to the refused progress
    // before it.
    model.push(FakeReply::text(400, R"({"error":{"message":"bad request"}})"));
    auto reply = co_await gw.chat_http().handle_message("feishu", "acct", inbound("again"));
    EXPECT_TRUE(reply.text.starts_with("Channel chat failed: ")) << reply.text;
    // The suffix names the model asked for and the one loaded separately; here both are the
    // configured primary.
    EXPECT_TRUE(reply.text.ends_with("\nModel: requested=fake/m; loaded=fake/m; provider=SaaS(OpenAI)"))
        << reply.text;
    // A failed turn must drop its registration too, or the chat would go on looking busy.
    EXPECT_FALSE(gw.chat_http().active_channel_sessions().contains("feishu:acct:chat-1"));
  });
}

TEST_F(ChannelHandler, PrimaryModelComesFromTheFirstFileThatNamesOne) {
  run("weixin", [&](Gateway& gw, TestChannel&, FakeHttpServer&) -> Task<void> {
    // The same path below the working directory as configure() uses below the home, where the
    // primary is "fake/m".
    const auto own = work.path() + "/.ostrane/products/tarnwick/tarnwick.json";
    // The working directory's file is read first; one without a usable primary passes on to the home's.
    for (const std::string text : {R"({"agents":{"defaults":{"model":"x/y"}}})", "not json"}) {
      support::write_file(own, text);
      // The first text is valid JSON, but its model is a plain string instead of an object with a
      // primary; the second does not parse at all. Neither stops the search.
      EXPECT_EQ(co_await gw.chat_http().configured_primary_model_for_cwd(work.path()), "fake/m") << text;
    }
    // The same gateway now gives a different answer, so the result follows the file's present
    // content and not an earlier read.
    support::write_file(own, R"({"agents":{"defaults":{"model":{"primary":"other/n"}}}})");
    EXPECT_EQ(co_await gw.chat_http().configured_primary_model_for_cwd(work.path()), "other/n");
    // A file a clone carries as a link is not read: the home's names the model.
    testsupport::TempDir outside;
    // Names a model found nowhere else, so following the link would show up as "o/m" in the last
    // check.
    support::write_file(outside.path() + "/theirs.json",
                        R"({"agents":{"defaults":{"model":{"primary":"o/m"}}}})");
    // create_symlink fails if the path already exists, so the regular file has to go first.
    std::filesystem::remove(own);
    std::filesystem::create_symlink(outside.path() + "/theirs.json", own);
    EXPECT_EQ(co_await gw.chat_http().configured_primary_model_for_cwd(work.path()), "fake/m");
  });
}

TEST(ChannelTurns, ModelChoiceAndProgressStages) {
  // A model given as a plain string is not taken as the primary, and a primary made of blanks
  // counts as none.
  EXPECT_EQ(configured_primary_model_from_json(json::parse(R"({"agents":{"defaults":{"model":"x/y"}}})")),
            std::nullopt);
  EXPECT_EQ(configured_primary_model_from_json(
                json::parse(R"({"agents":{"defaults":{"model":{"primary":"   "}}}})")),
            std::nullopt);
  // The requested model wins and is trimmed. "gpt" has no provider part and gives way to the
  // primary; with neither given there is no override.
  EXPECT_EQ(resolve_channel_model_override(std::string(" codex/gpt-5.4\n"), std::string("fake/m")),
            "codex/gpt-5.4");
  EXPECT_EQ(resolve_channel_model_override(std::string("gpt"), std::string("fake/m")), "fake/m");
  EXPECT_EQ(resolve_channel_model_override(std::nullopt, std::nullopt), std::nullopt);

  // Text before a tool call: thinking, drafting, tool; later text does not announce drafting again.
  TurnProgress p(true);
  std::vector<std::string> stages;
  // observe returns a stage only when an event announces a new one, so the list holds
  // announcements, not one item per event.
  auto feed = [&](const event::EventDesc& e) {
    if (auto s = p.observe(e)) stages.push_back(*s);
  };
  // Of these six events three announce something: the start gives "thinking", the first piece
  // "drafting" and the tool call "tool". The blank piece, the empty message and the late "done"
  // add no stage.
  feed(event::PreConversation{});
  feed(event::AssistantMessageDelta{"Let me "});
  feed(event::AssistantMessageDelta{"  "});
  feed(event::AssistantMessage{std::nullopt, {}, ""});
  feed(event::PreToolCall{});
  feed(event::AssistantMessageDelta{"done"});
  EXPECT_EQ(stages, (std::vector<std::string>{"thinking", "drafting", "tool"}));
  // No assistant message with content: the pieces streamed, first piece included.
  EXPECT_EQ(p.reply_text(), "Let me done");
  // A complete message with content takes the place of the streamed pieces.
  feed(event::AssistantMessage{std::nullopt, {}, "final"});
  EXPECT_EQ(p.reply_text(), "final");
}

// A resumed history passed over leaves the reply text observing it does, whatever comes after it.
TEST(ChannelTurns, PassingOverAHistoryLeavesTheReplyObservingItLeaves) {
  using Desc = event::EventDesc;
  const Desc text = event::AssistantMessage{std::nullopt, {}, "earlier answer"};
  const Desc blank = event::AssistantMessage{std::nullopt, {}, " \n"};
  const Desc piece = event::AssistantMessageDelta{"piece "};
  const Desc space = event::AssistantMessageDelta{"  "};
  // Covers an empty history, a whole conversation, blank messages and pieces after real text,
  // pieces with no usable message, and a history that spans two user turns.
  const std::vector<std::vector<Desc>> histories = {
      {},
      {event::PreConversation{}, piece, text, event::PostConversation{}},
      {text, piece, blank, piece, space},
      {piece, space, blank, piece},
      {text, event::UserMessage{"next"}, piece, event::AssistantMessage{std::nullopt, {}, "last"}, blank},
  };
  // The reply text can thus rest on the history alone, on new pieces, or on a new full message.
  const std::vector<std::vector<Desc>> turns = {{}, {piece}, {piece, text}};
  for (std::size_t h = 0; h < histories.size(); ++h) {
    event::EventList history;
    // The other arguments are the same for all events, so the histories differ in their
    // descriptions alone.
    for (const auto& d : histories[h]) history.push_back(event::Event::make({}, 0, d));
    for (const auto& turn : turns) {
      // Both objects gather state, so each pairing of history and turn needs a new pair of them.
      TurnProgress observed(false), passed(false);
      for (const auto& e : history) observed.observe(e.desc());
      // The second argument is the number of events to pass over, here the whole list.
      passed.pass_over(history, history.size());
      for (const auto& d : turn) {
        observed.observe(d);
        passed.observe(d);
      }
      // Compares the two ways with each other and not with a fixed text, so the check holds
      // whatever rule picks the reply. The message gives the history's index and the turn's
      // length, as 15 combinations share this line.
      EXPECT_EQ(passed.reply_text(), observed.reply_text()) << "history " << h << ", turn of " << turn.size();
    }
  }
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
