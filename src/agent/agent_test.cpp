// The agent against a loopback fake OpenAI-compatible provider: construction, the tool registry, the inbox
// and queue, turns with tool calls, tool failures, cancellation and request preparation.
#include "agent/agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/testing.hpp"
#include "context/cache/cache.hpp"
#include "conversation/manager.hpp"
#include "platform/json/value.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "transport/request.hpp"
#include "trelmont/fsx/atomic.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: awaited in the
// statement that calls them, or handlers the server or fake server owns while they run (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace agent {
namespace {

namespace json = platform::json;
using agent::testing::Call;
using agent::testing::fake_model;
using agent::testing::text_reply;
using agent::testing::tool_reply;
using event::EventDesc;
using Kind = event::EventDesc::Kind;
using platform::Task;
using support::with_fake_server;
using testsupport::FakeHttpServer;

// A typed tool "echo" that returns its "text" argument, and records what it was called with.
struct EchoLog {
  std::vector<json::value> calls;
};
tool::Tool<std::string> echo_tool(std::shared_ptr<EchoLog> log, std::string name = "echo") {
  return tool::Tool<std::string>::create(
      "Echoes text.", std::move(name),
      json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"),
      [log](json::value args) -> Task<tool::ToolResult<std::string>> {
        log->calls.push_back(args);
        const auto* text = args.is_object() ? args.as_object().if_contains("text") : nullptr;
        if (!text) co_return tool::ToolResult<std::string>::error("missing text");
        co_return std::string(text->as_string());
      });
}

// A tool that never returns on its own.
tool::Tool<std::string> stuck_tool() {
  return tool::Tool<std::string>::create("Waits.", "stuck", json::parse(R"({"type":"object"})"),
                                         [](json::value) -> Task<tool::ToolResult<std::string>> {
                                           co_await platform::sleep_ms(60000);
                                           co_return std::string("late");
                                         });
}

std::vector<Kind> kinds(const event::EventList& events, std::size_t from = 0) {
  std::vector<Kind> out;
  for (std::size_t i = from; i < events.size(); ++i) out.push_back(events[i].kind());
  return out;
}

// The number of the conversation's events its file keeps.
std::size_t kept_events(const conversation::Conversation& c) {
  return static_cast<std::size_t>(
      std::count_if(c.events().begin(), c.events().end(), &conversation::Conversation::kept));
}

std::vector<std::string> names(const std::vector<Kind>& ks) {
  std::vector<std::string> out;
  for (Kind k : ks) out.emplace_back(event::kind_name(k));
  return out;
}

// The request body's messages as (role, content text) pairs.
std::vector<std::pair<std::string, std::string>> roles(const testsupport::CapturedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::value body = json::parse(r.body);
  for (const auto& m : body.at("messages").as_array()) {
    std::string content;
    const auto& c = m.at("content");
    if (c.is_string()) {
      content = std::string(c.as_string());
    } else {
      for (const auto& part : c.as_array()) content += std::string(part.at("text").as_string());
    }
    out.emplace_back(std::string(m.at("role").as_string()), content);
  }
  return out;
}

class AgentTest : public ::testing::Test {
 protected:
  support::TempHome home;
  testsupport::TempDir cwd;

  Task<AgentPtr> make(FakeHttpServer& s, std::optional<std::string> prompt = "You are a test.") {
    Options o;
    o.model = fake_model(s.url() + "/v1");
    o.cwd = cwd.path();
    o.system_prompt = std::move(prompt);
    o.logger = internal::pino::logger("agent", internal::pino::Transport::file(cwd.file("agent.log")));
    co_return co_await create(std::move(o));
  }
};

TEST_F(AgentTest, ConstructionRecordsModelLoadedThenTheSystemPrompt) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto a = co_await make(s, std::nullopt);
    EXPECT_EQ(a->conversation()->name, "New Conversation");
    EXPECT_EQ(names(kinds(a->conversation()->events())), (std::vector<std::string>{"SystemPromptSet"}));
    CO_ASSERT_EQ(a->events().size(), 2u);
    EXPECT_EQ(a->events()[0].desc(), EventDesc(event::ModelLoaded{"fake/m"}));
    EXPECT_FALSE(a->system_prompt());
    a->set_system_prompt("p");
    EXPECT_EQ(a->system_prompt(), "p");
    // Nothing is saved before the first turn.
    EXPECT_FALSE(std::filesystem::exists(conversation::conversation_file(home.path(), a->id())));
  });
}

TEST_F(AgentTest, RegistryReplacesInPlaceAndOffersOnlyEnabledTools) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto a = co_await make(s);
    auto log = std::make_shared<EchoLog>();
    a->add_tool(echo_tool(log, "a"));
    a->add_tool(echo_tool(log, "b"));
    a->add_tool(echo_tool(log, "a"));
    auto descs = a->tools_desc();
    CO_ASSERT_EQ(descs.size(), 2u);
    EXPECT_EQ(descs[0].name, "a");
    EXPECT_EQ(descs[1].name, "b");
    // SystemPromptSet and two ToolAdded: the second "a", the same description again, is not stored twice.
    EXPECT_EQ(a->conversation()->events().size(), 3u);
    a->set_enabled_tools({"b", "nothing"});
    descs = a->tools_desc();
    CO_ASSERT_EQ(descs.size(), 1u);
    EXPECT_EQ(descs[0].name, "b");
    a->set_enabled_tools({});
    EXPECT_TRUE(a->tools_desc().empty());
    EXPECT_EQ(a->tools().size(), 2u);
  });
}

// What a resumed agent sets again (the same prompt, the same tools) reaches the listeners but is not stored
// again: the conversation grows by what changed only.
TEST_F(AgentTest, SettingTheSamePromptAndToolsAgainStoresNothingNew) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto a = co_await make(s, "p");
    auto log = std::make_shared<EchoLog>();
    a->add_tool(echo_tool(log, "a"));
    const std::size_t stored = a->conversation()->events().size();
    const std::size_t told = a->events().size();
    a->set_system_prompt("p");
    a->add_tool(echo_tool(log, "a"));
    EXPECT_EQ(a->conversation()->events().size(), stored);
    EXPECT_EQ(a->events().size(), told + 2);
    a->set_system_prompt("q");
    a->set_system_prompt("p");
    EXPECT_EQ(a->conversation()->events().size(), stored + 2);
    EXPECT_EQ(a->system_prompt(), "p");
  });
}

TEST_F(AgentTest, ATurnWithAToolCallRecordsTheWholeSequenceAndSaves) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(tool_reply({{"call_1", "echo", R"({"text":"hi"})"}}, "Let me"));
    s.push(text_reply({"\n\n", " done", "!"}));
    auto a = co_await make(s);
    auto log = std::make_shared<EchoLog>();
    a->add_tool(echo_tool(log));
    std::vector<Kind> seen;
    a->add_listener([&seen](const event::Event& e) -> Task<void> {
      seen.push_back(e.kind());
      co_return;
    });
    const std::size_t before = a->conversation()->events().size();
    a->queue_message(ai::Message::user("please echo"));
    co_await a->start();

    EXPECT_EQ(names(kinds(a->conversation()->events(), before)),
              (std::vector<std::string>{"MessageQueued", "PreConversation", "MessageUnqueued", "UserMessage",
                                        "TokenCounted", "ContextPruned", "AssistantMessageDelta",
                                        "AssistantMessage", "PreToolCall", "PostToolCall", "TokenCounted",
                                        "ContextPruned", "AssistantMessageDelta", "AssistantMessageDelta",
                                        "AssistantMessage", "PostConversation"}));
    // The listener got the whole log from ModelLoaded on.
    EXPECT_EQ(seen.size(), a->events().size());
    EXPECT_EQ(seen.front(), Kind::ModelLoaded);
    const auto& events = a->conversation()->events();
    EXPECT_EQ(events[events.size() - 4].desc(), EventDesc(event::AssistantMessageDelta{" done"}));
    const auto& last = events[events.size() - 2].desc().get<event::AssistantMessage>();
    EXPECT_EQ(last.content, "\n\n done!");
    CO_ASSERT_TRUE(last.usage);
    EXPECT_EQ(last.usage->input_tokens, 100);
    const auto& post = events[before + 9].desc().get<event::PostToolCall>();
    EXPECT_EQ(post.text, "\"hi\"");
    EXPECT_TRUE(post.result.success);
    // A tool's output is held once: the messages rebuilt from the events share the event's text.
    const auto rebuilt = a->conversation()->messages(true);
    const auto tool_message = std::find_if(rebuilt.begin(), rebuilt.end(), [](const ai::Message& m) {
      return m.kind == ai::Message::Kind::Tool;
    });
    CO_ASSERT_TRUE(tool_message != rebuilt.end());
    EXPECT_EQ(tool_message->text.data(), post.text.data());

    CO_ASSERT_EQ(s.requests().size(), 2u);
    auto first = json::parse(s.requests()[0].body);
    EXPECT_EQ(first.at("model"), "m");
    EXPECT_EQ(first.at("stream"), true);
    EXPECT_EQ(first.at("tools").as_array().size(), 1u);
    EXPECT_FALSE(first.as_object().contains("plugins"));
    auto second = roles(s.requests()[1]);
    CO_ASSERT_GE(second.size(), 4u);
    EXPECT_EQ(second.front().first, "system");
    EXPECT_EQ(second[second.size() - 2].first, "assistant");
    EXPECT_EQ(second.back(), (std::pair<std::string, std::string>{"tool", "\"hi\""}));
    EXPECT_NE(a->token_counter().calibration("m"), 1.0);

    // The conversation file holds every event of the turn but the streamed pieces of its answers.
    auto stored = json::parse(testsupport::read_file(conversation::conversation_file(home.path(), a->id())));
    EXPECT_EQ(stored.at("events").as_array().size(), kept_events(*a->conversation()));

    // So does the tool message a call gives.
    const ai::Message direct =
        co_await a->execute_tool(ai::tool_call("call_2", "echo", R"({"text":"again"})"));
    EXPECT_EQ(direct.text, "\"again\"");
    EXPECT_EQ(direct.text.data(),
              a->conversation()->events().back().desc().get<event::PostToolCall>().text.data());
  });
}

// A tool "peek" that returns how many tool results the saved conversation file holds when it runs ("none"
// without a file).
tool::Tool<std::string> peek_tool(std::string file) {
  return tool::Tool<std::string>::create("Reads the saved conversation.", "peek",
                                         json::parse(R"({"type":"object"})"),
                                         [file](json::value) -> Task<tool::ToolResult<std::string>> {
                                           if (!std::filesystem::exists(file)) co_return std::string("none");
                                           std::string text = testsupport::read_file(file);
                                           std::size_t n = 0;
                                           for (auto at = text.find("PostToolCall"); at != std::string::npos;
                                                at = text.find("PostToolCall", at + 1))
                                             ++n;
                                           co_return std::to_string(n);
                                         });
}

TEST_F(AgentTest, EachModelRoundIsSavedOnceAfterItsToolCallsAndTheTurnEndsFlushed) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(tool_reply({{"c1", "peek", "{}"}, {"c2", "peek", "{}"}}));
    s.push(tool_reply({{"c3", "peek", "{}"}}));
    s.push(text_reply({"done"}));
    auto a = co_await make(s);
    std::string file = conversation::conversation_file(home.path(), a->id());
    a->add_tool(peek_tool(file));
    a->queue_message(ai::Message::user("peek"));
    co_await a->start();

    // The first round's calls ran before any save; the second round's saw both results of the first.
    std::vector<std::string> seen;
    for (const auto& e : a->conversation()->events())
      if (e.kind() == Kind::PostToolCall) seen.push_back(e.desc().get<event::PostToolCall>().text);
    EXPECT_EQ(seen, (std::vector<std::string>{"\"none\"", "\"none\"", "\"2\""}));
    auto stored = json::parse(testsupport::read_file(file));
    EXPECT_EQ(stored.at("events").as_array().size(), kept_events(*a->conversation()));
    // The turn's end flushed its saves.
    EXPECT_EQ(trelmont::fsx::pending_record_files(), 0u);
  });
}

TEST_F(AgentTest, ToolFailuresGoBackToTheModelAndTheTurnContinues) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(tool_reply({{"c1", "nope", "{}"},
                       {"c2", "x", R"({"text":"a"})"},
                       {"c3", "echo", "{"},
                       {"c4", "echo", ""},
                       {"c5", "echo", R"({"text":"ok"})"}}));
    s.push(text_reply({"fine"}, /*usage=*/false));
    auto a = co_await make(s);
    auto log = std::make_shared<EchoLog>();
    a->add_tool(echo_tool(log));
    a->add_tool(echo_tool(log, "x"));
    a->set_enabled_tools({"echo"});
    a->queue_message(ai::Message::user("go"));
    co_await a->start();

    std::vector<event::PostToolCall> posts;
    for (const auto& e : a->conversation()->events())
      if (const auto* p = e.desc().get_if<event::PostToolCall>()) posts.push_back(*p);
    CO_ASSERT_EQ(posts.size(), 5u);
    EXPECT_EQ(posts[0].text, "Unknown tool: nope");
    EXPECT_EQ(posts[0].result, event::ToolOutcome::error(json::parse(R"({"error":"Unknown tool: nope"})")));
    EXPECT_EQ(posts[1].text, "Tool 'x' is disabled.");
    EXPECT_FALSE(posts[1].result.success);
    EXPECT_EQ(posts[2].text.str().rfind("Error parsing tool arguments: ", 0), 0u) << posts[2].text.str();
    EXPECT_NE(posts[2].text.str().find(", arguments: {"), std::string::npos) << posts[2].text.str();
    EXPECT_FALSE(posts[2].result.success);
    EXPECT_EQ(posts[3].text, "missing text");  // empty arguments reach the tool as {}
    EXPECT_EQ(posts[4].text, "\"ok\"");
    CO_ASSERT_EQ(log->calls.size(), 2u);
    EXPECT_EQ(log->calls[0], json::object());

    // The tool messages reach the next request in call order.
    auto msgs = roles(s.requests().at(1));
    std::vector<std::string> tool_texts;
    for (const auto& [role, text] : msgs)
      if (role == "tool") tool_texts.push_back(text);
    CO_ASSERT_EQ(tool_texts.size(), 5u);
    EXPECT_EQ(tool_texts[0], "Unknown tool: nope");
    EXPECT_EQ(tool_texts[4], "\"ok\"");
    // A reply without usage records no usage.
    const auto& last = a->conversation()->events()[a->conversation()->events().size() - 2];
    EXPECT_FALSE(last.desc().get<event::AssistantMessage>().usage);
  });
}

TEST_F(AgentTest, EmptyChoicesEndsTheTurnAndTheNextTurnRepeatsTheCall) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    std::vector<std::string> chunks = {agent::testing::usage_chunk(1, 1)};
    s.push(testsupport::FakeReply::sse(agent::testing::data_lines(chunks)));
    s.push(text_reply({"second"}));
    auto a = co_await make(s);
    a->queue_message(ai::Message::user("one"));
    a->queue_message(ai::Message::user("two"));
    bool raised = false;
    try {
      co_await a->start();
    } catch (const EmptyChoices& e) {
      raised = true;
      EXPECT_EQ(e.text(), "Quorbel/tarnwick/agent.EmptyChoices.EmptyChoices");
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(a->conversation()->events().back().kind(), Kind::ContextPruned);
    EXPECT_EQ(a->inputs().size(), 1u);
    EXPECT_EQ(a->queued_messages().size(), 1u);
    co_await a->start();
    EXPECT_EQ(s.requests().size(), 2u);
    // The repeated call still answers "one"; "two" waits for the turn after.
    EXPECT_EQ(roles(s.requests()[1]).back(), (std::pair<std::string, std::string>{"user", "one"}));
    EXPECT_EQ(a->queued_messages().size(), 1u);
  });
}

TEST_F(AgentTest, InboxAndQueueOrdering) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // Nothing to do: PreConversation, PostConversation, a save, no model call.
    auto a = co_await make(s);
    std::size_t n = a->conversation()->events().size();
    co_await a->start();
    EXPECT_EQ(names(kinds(a->conversation()->events(), n)),
              (std::vector<std::string>{"PreConversation", "PostConversation"}));
    EXPECT_TRUE(std::filesystem::exists(conversation::conversation_file(home.path(), a->id())));

    // A user message then a cancellation: both recorded, the cancel recorded again, no model call.
    n = a->conversation()->events().size();
    a->external_event_queue()->send(event::UserMessage{"now"});
    a->external_event_queue()->send(event::Cancelled{});
    co_await a->start();
    EXPECT_EQ(names(kinds(a->conversation()->events(), n)),
              (std::vector<std::string>{"PreConversation", "UserMessage", "Cancelled", "Cancelled",
                                        "PostConversation"}));
    EXPECT_TRUE(a->inputs().empty());

    // A cancellation then a user message: the message is dropped unrecorded.
    n = a->conversation()->events().size();
    a->external_event_queue()->send(event::Cancelled{});
    a->external_event_queue()->send(event::UserMessage{"dropped"});
    co_await a->start();
    EXPECT_EQ(names(kinds(a->conversation()->events(), n)),
              (std::vector<std::string>{"PreConversation", "Cancelled", "Cancelled", "PostConversation"}));
    EXPECT_EQ(s.requests().size(), 0u);

    // clear_inputs returns the queue oldest first with one MessageUnqueued each.
    std::vector<Uuid> ids = {a->queue_message(ai::Message::user("1")),
                             a->queue_message(ai::Message::user("2")),
                             a->queue_message(ai::Message::user("3"))};
    n = a->conversation()->events().size();
    auto removed = a->clear_inputs();
    CO_ASSERT_EQ(removed.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(removed[i].id, ids[i]);
      EXPECT_EQ(a->conversation()->events()[n + i].desc(), EventDesc(event::MessageUnqueued{ids[i]}));
    }
    EXPECT_TRUE(a->clear_inputs().empty());
    EXPECT_EQ(a->conversation()->events().size(), n + 3);
  });
}

TEST_F(AgentTest, AnInboxMessageReachesTheModelAsReceived) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(text_reply({"ok"}));
    Options o;
    o.model = fake_model(s.url() + "/v1");
    o.cwd = cwd.path();
    // Large enough to live in a buffer of its own, so a copy shows as another address.
    const std::string words = "first words " + std::string(std::size_t{64} * 1024, 'w');
    o.message = words;
    const char* held = o.message->data();
    o.logger = internal::pino::logger("agent", internal::pino::Transport::file(cwd.file("agent.log")));
    auto a = co_await create(std::move(o));
    EXPECT_EQ(s.requests().size(), 0u);
    // Taken from the inbox, the message is the conversation's event and the pending input without a copy:
    // the event holds the given text, and the pending input reads as the wording around it.
    EXPECT_TRUE(a->poll_external_events());
    const auto& received = a->conversation()->events().back();
    CO_ASSERT_EQ(received.kind(), Kind::UserMessage);
    EXPECT_EQ(received.desc().get<event::UserMessage>().content.data(), held);
    CO_ASSERT_EQ(a->inputs().size(), 1u);
    EXPECT_EQ(a->inputs()[0].content(), immediate_message_text(words));
    co_await a->start();
    CO_ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(roles(s.requests()[0]).back(), (std::pair<std::string, std::string>{"user", words}));
    EXPECT_EQ(
        immediate_message_text("x"),
        "[Immediate User Message]\n\nx\n\nPlease address this message immediately and prioritize it over "
        "your current task.");
  });
}

TEST_F(AgentTest, ASecondConcurrentStartRaises) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(testsupport::FakeReply::hang());
    auto a = co_await make(s);
    a->queue_message(ai::Message::user("wait"));
    platform::TaskGroup group;
    group.spawn(a->start());
    co_await s.wait_for_requests(1);
    bool raised = false;
    try {
      co_await a->start();
    } catch (const TurnInProgress&) {
      raised = true;
    }
    EXPECT_TRUE(raised);
    group.cancel();
    co_await group.wait();
    EXPECT_FALSE(a->running());
  });
}

TEST_F(AgentTest, CancellingMidStreamAndMidToolLeavesAConversationTheNextTurnContinues) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // Mid-stream: one delta arrives, the rest never does.
    platform::json::object delta;
    delta["content"] = "partial";
    s.push(testsupport::FakeReply::sse(
        {"data: " + agent::testing::chunk_json(delta) + "\n\n", "data: [DONE]\n\n"}, 60000));
    auto a = co_await make(s);
    a->add_tool(stuck_tool());
    a->queue_message(ai::Message::user("first"));
    {
      platform::TaskGroup group;
      group.spawn(a->start());
      while (a->conversation()->events().back().kind() != Kind::AssistantMessageDelta)
        co_await platform::sleep_ms(5);
      group.cancel();
      co_await group.wait();
    }
    EXPECT_FALSE(a->running());
    EXPECT_EQ(a->conversation()->events().back().kind(), Kind::AssistantMessageDelta);
    EXPECT_EQ(a->inputs().size(), 1u);

    // The next turn repeats the call; this time the model calls a tool that hangs, and the turn is cancelled
    // inside the tool.
    s.push(tool_reply({{"t1", "stuck", "{}"}}));
    {
      platform::TaskGroup group;
      group.spawn(a->start());
      while (a->conversation()->events().back().kind() != Kind::PreToolCall) co_await platform::sleep_ms(5);
      group.cancel();
      co_await group.wait();
    }
    EXPECT_EQ(roles(s.requests().at(1)).back(), (std::pair<std::string, std::string>{"user", "first"}));

    // A new message: the request answers the interrupted call with the fixed text, then carries the message.
    s.push(text_reply({"back"}));
    a->queue_message(ai::Message::user("again"));
    co_await a->start();
    auto msgs = roles(s.requests().at(2));
    CO_ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[msgs.size() - 2],
              (std::pair<std::string, std::string>{"tool", std::string(kInterruptedToolCall)}));
    EXPECT_EQ(msgs.back(), (std::pair<std::string, std::string>{"user", "again"}));
    EXPECT_EQ(a->conversation()->events().back().kind(), Kind::PostConversation);
  });
}

TEST_F(AgentTest, AListenerAddedLaterGetsTheWholeLogAtTheNextTurn) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(text_reply({"one"}));
    auto a = co_await make(s);
    a->queue_message(ai::Message::user("first"));
    co_await a->start();
    std::vector<Kind> seen;
    a->add_listener([&seen](const event::Event& e) -> Task<void> {
      seen.push_back(e.kind());
      co_return;
    });
    EXPECT_TRUE(seen.empty());
    co_await a->start();  // nothing queued: PreConversation and PostConversation only
    EXPECT_EQ(seen.size(), a->events().size());
    if (!seen.empty()) {
      EXPECT_EQ(seen.front(), Kind::ModelLoaded);
      EXPECT_EQ(seen.back(), Kind::PostConversation);
    }
  });
}

TEST_F(AgentTest, LoadKeepsTheStoredPromptAndTheHistory) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(text_reply({"one"}));
    s.push(text_reply({"two"}));
    auto a = co_await make(s, "Stored prompt");
    a->queue_message(ai::Message::user("hello"));
    co_await a->start();

    auto source = std::make_shared<trelmont::uuid::CounterSource>();
    auto manager = co_await conversation::Manager::open(source, &trelmont::clock::epoch, home.path());
    auto conversation = co_await manager->load(a->id());
    EXPECT_TRUE(conversation);
    if (!conversation) co_return;
    LoadOptions lo;
    lo.model = fake_model(s.url() + "/v1");
    lo.conversation = conversation;
    lo.logger = internal::pino::logger("agent", internal::pino::Transport::file(cwd.file("agent2.log")));
    const std::size_t stored = conversation->events().size();
    auto b = co_await load(std::move(lo));
    EXPECT_EQ(b->id(), a->id());
    EXPECT_EQ(b->cwd(), cwd.path());
    EXPECT_EQ(b->system_prompt(), "Stored prompt");
    EXPECT_EQ(b->conversation()->events().size(), stored);
    EXPECT_EQ(b->events().size(), stored + 1);
    b->queue_message(ai::Message::user("more"));
    co_await b->start();
    auto msgs = roles(s.requests().at(1));
    EXPECT_EQ(msgs.front().first, "system");
    EXPECT_EQ(msgs.front().second.rfind("Stored prompt\n\n", 0), 0u);
    EXPECT_EQ(msgs.size(), 4u);
  });
}

// A chat that resumes its agent at every message (the gateway's channels do) logs each event once: a resume
// does not log the stored history again, so the log grows with the chat, not with its square.
TEST_F(AgentTest, AResumedAgentLogsOnlyWhatHappensAfterTheResume) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    constexpr int kResumes = 4;
    for (int i = 0; i <= kResumes; ++i) s.push(text_reply({"reply-" + std::to_string(i)}));
    auto a = co_await make(s);
    a->queue_message(ai::Message::user("message-0"));
    co_await a->start();
    const auto id = a->id();
    const std::string log_path = cwd.file("agent.log");
    for (int i = 1; i <= kResumes; ++i) {
      auto source = std::make_shared<trelmont::uuid::CounterSource>();
      auto manager = co_await conversation::Manager::open(source, &trelmont::clock::epoch, home.path());
      auto conversation = co_await manager->load(id);
      EXPECT_TRUE(conversation);
      if (!conversation) co_return;
      LoadOptions lo;
      lo.model = fake_model(s.url() + "/v1");
      lo.conversation = conversation;
      lo.logger = internal::pino::logger("agent", internal::pino::Transport::file(log_path));
      auto b = co_await load(std::move(lo));
      b->queue_message(ai::Message::user("message-" + std::to_string(i)));
      co_await b->start();
    }
    const std::string log = testsupport::read_file(log_path);
    auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
      return n;
    };
    for (int i = 0; i <= kResumes; ++i) {
      EXPECT_EQ(count("\"message-" + std::to_string(i) + "\""), 1u) << i;
      EXPECT_EQ(count("\"reply-" + std::to_string(i) + "\""), 1u) << i;
    }
    // Each start still says which model it loaded.
    EXPECT_EQ(count("ModelLoaded"), static_cast<std::size_t>(kResumes + 1));
  });
}

TEST_F(AgentTest, WebSearchStepsOnOpenRouterCarryThePlugin) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(tool_reply({{"c", "echo", R"({"text":"q"})"}}));
    s.push(text_reply({"done"}));
    auto a = co_await make(s);
    // The base URL names the OpenRouter API base as a path on the fake, so the fake still answers.
    const_cast<model::Model&>(a->model()).base_url = s.url() + "/" + std::string(kOpenRouterApiBase);
    a->add_tool(echo_tool(std::make_shared<EchoLog>()));
    a->queue_message(ai::Message::user("search"), true);
    co_await a->start();
    CO_ASSERT_EQ(s.requests().size(), 2u);
    EXPECT_EQ(json::parse(s.requests()[0].body).at("plugins"), json::parse(R"([{"id":"web"}])"));
    EXPECT_FALSE(json::parse(s.requests()[1].body).as_object().contains("plugins"));
  });
}

// The request as it was made from copies of the history: the conversation's messages, an answer for every
// interrupted tool call, the skills block and the rules message, converted, then marked for the cache.
transport::Request copied_request(const Agent& a) {
  std::vector<ai::Message> messages = a.conversation()->messages(true);
  std::vector<ai::Message> answered;
  for (std::size_t i = 0; i < messages.size();) {
    const std::vector<ai::ToolCall> calls = messages[i].tool_calls;
    answered.push_back(messages[i++]);
    std::set<std::string> ids;
    while (!calls.empty() && i < messages.size() && messages[i].kind == ai::Message::Kind::Tool) {
      ids.insert(messages[i].tool_call_id);
      answered.push_back(messages[i++]);
    }
    for (const auto& c : calls)
      if (!ids.contains(c.id)) answered.push_back(ai::Message::tool(std::string(kInterruptedToolCall), c.id));
  }
  a.skills().apply(answered);
  a.rules().apply(answered);
  std::vector<transport::ChatCompletionMessageParam> converted;
  for (const auto& m : answered) converted.push_back(m.to_openai());
  transport::Request r;
  r.model = "m";
  r.messages = context::cache::cache_messages(converted);
  return r;
}

TEST_F(AgentTest, RequestViewsWriteTheBytesOfTheCopiedHistory) {
  const std::string rules_dir = rules::tarnwick_rules_dir(cwd.path());
  std::filesystem::create_directories(rules_dir);
  std::ofstream(rules_dir + "/style.md") << "---\nalwaysApply: true\n---\nAnswer in French.\n";
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto a = co_await make(s, "You are \"a test\".\n\xc3\xa9");
    const std::string big(100'000, 'x');
    a->emit(event::UserMessage{"first \xf0\x9f\x98\x80 </script>"});
    a->emit(event::AssistantMessage{
        std::nullopt, {ai::tool_call("c1", "echo", R"({"text":"a"})"), ai::tool_call("c2", "echo")}, ""});
    // c1 answered, c2 interrupted.
    a->emit(event::PostToolCall{ai::tool_call("c1", "echo"), event::ToolOutcome::result("a"), big});
    a->emit(event::UserMessage{"second"});
    const Uuid hidden_user = a->emit(event::UserMessage{"pruned"}).id();
    a->emit(event::AssistantMessage{std::nullopt, {ai::tool_call("c3", "echo", "")}, "calling"});
    const Uuid hidden_output =
        a->emit(event::PostToolCall{ai::tool_call("c3", "echo"), event::ToolOutcome::result("b"), "out"})
            .id();
    a->emit(event::Pruned{hidden_user});
    a->emit(event::Pruned{hidden_output});
    a->emit(event::AssistantMessage{std::nullopt, {}, "plain \t reply"});
    // The last message's calls are interrupted too.
    a->emit(event::AssistantMessage{std::nullopt, {ai::tool_call("c4", "echo", "{}")}, "last"});

    Agent::Prepared prepared = co_await a->prepare_messages_for_request(a->tools_desc());
    const std::string copied = copied_request(*a).to_json_text();
    transport::Request viewed;
    viewed.model = "m";
    viewed.message_views = prepared.messages;
    EXPECT_EQ(viewed.to_json_text(), copied);
    // Every case is present: the rules, the interrupted answers, the cleared output, the cache marks.
    EXPECT_NE(copied.find("Answer in French."), std::string::npos);
    EXPECT_NE(copied.find(R"("tool_call_id":"c2")"), std::string::npos);
    EXPECT_NE(copied.find(R"("tool_call_id":"c4")"), std::string::npos);
    EXPECT_NE(copied.find(std::string(conversation::kClearedToolOutput)), std::string::npos);
    EXPECT_EQ(copied.find("pruned"), std::string::npos);
    std::size_t marks = 0;
    for (auto at = copied.find("ephemeral"); at != std::string::npos; at = copied.find("ephemeral", at + 1))
      ++marks;
    EXPECT_EQ(marks, 3u);

    // The conversation grows while a request is under way (deltas, events of other tasks); the views still
    // write the same bytes.
    for (int i = 0; i < 2000; ++i) a->emit(event::AssistantMessageDelta{"d" + std::to_string(i)});
    EXPECT_EQ(viewed.to_json_text(), copied);

    // Later requests write the texts the events kept from the first; an output cleared since (whose shown
    // text was kept), the messages whose cache marks moved and a text too large to keep are written as they
    // are now.
    a->emit(event::UserMessage{"third"});
    a->emit(event::AssistantMessage{std::nullopt, {ai::tool_call("c5", "echo", R"({"n":5})")}, ""});
    const Uuid later_output =
        a->emit(event::PostToolCall{ai::tool_call("c5", "echo"), event::ToolOutcome::result("5"), "five"})
            .id();
    // Messages after the output, so it is written unmarked, and so kept, before it is cleared.
    for (const char* text : {"after five", "and more", "and the last"}) a->emit(event::UserMessage{text});
    auto request_now = [&]() -> Task<void> {
      Agent::Prepared again = co_await a->prepare_messages_for_request(a->tools_desc());
      transport::Request r;
      r.model = "m";
      r.message_views = again.messages;
      EXPECT_EQ(r.to_json_text(), copied_request(*a).to_json_text());
    };
    co_await request_now();
    a->emit(event::Pruned{later_output});
    a->emit(event::UserMessage{"fourth"});
    co_await request_now();
  });
}

TEST_F(AgentTest, ContextOverTheLimitIsPrunedAndStaysPruned) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "w" + std::to_string(i * 7919 % 10007) + " ";
    s.push(tool_reply({{"c1", "echo", json::write(json::object{{"text", big}})}}));
    s.push(tool_reply({{"c2", "echo", R"({"text":"small"})"}}));
    s.push(text_reply({"end"}));
    Options o;
    o.model = fake_model(s.url() + "/v1", 9000);
    o.cwd = cwd.path();
    o.logger = internal::pino::logger("agent", internal::pino::Transport::file(cwd.file("agent.log")));
    auto a = co_await create(std::move(o));
    a->add_tool(echo_tool(std::make_shared<EchoLog>()));
    a->queue_message(ai::Message::user("go"));
    co_await a->start();
    std::size_t pruned = 0;
    for (const auto& e : a->conversation()->events())
      if (e.kind() == Kind::Pruned) ++pruned;
    EXPECT_GE(pruned, 1u);
    auto msgs = roles(s.requests().at(2));
    bool cleared = false;
    for (const auto& [role, text] : msgs)
      if (role == "tool" && text == conversation::kClearedToolOutput) cleared = true;
    EXPECT_TRUE(cleared);
  });
}

TEST(QueuedMessageJson, RoundTripAndErrors) {
  QueuedMessage m{trelmont::uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100"), ai::Message::user("hi"),
                  true};
  auto j = m.to_json();
  EXPECT_EQ(
      json::write(j),
      R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100","message":{"role":"user","content":"hi"},"web_search":true})");
  EXPECT_EQ(QueuedMessage::from_json(j), m);
  auto no_flag =
      json::parse(R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100","message":{"role":"user","content":"x"}})");
  EXPECT_FALSE(QueuedMessage::from_json(no_flag).web_search);
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {{"[]", "expected object"},
                        {R"({"message":{"role":"user","content":"x"}})", "field 'id' is required"},
                        {R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})", "field 'message' is required"}};
  for (const auto& c : cases) {
    try {
      QueuedMessage::from_json(json::parse(c.text));
      ADD_FAILURE() << c.text;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(DefaultAgentLogPath, UnderTheHomesProductDirectory) {
  support::TempHome home;
  EXPECT_EQ(default_agent_log_path(), home.path() + "/.ostrane/products/tarnwick/logs/agent.jsonl");
}

}  // namespace
}  // namespace agent
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
