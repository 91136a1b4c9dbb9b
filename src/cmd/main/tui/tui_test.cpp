#include "cmd/main/tui/tui.hpp"

#include <gtest/gtest.h>

#include "internal/tui/fake_terminal.hpp"

namespace cmd::main::tui {
namespace {

using argument::InvalidArgument;

std::string rejection(std::vector<std::string> args) {
  try {
    parse_options(args);
  } catch (const InvalidArgument& e) {
    return e.message();
  }
  return "(accepted)";
}

TEST(TuiOptions, Parsing) {
  Options o = parse_options(std::vector<std::string>{});
  EXPECT_EQ(o.agent_kind, "code");
  EXPECT_FALSE(o.prompt || o.model || o.log_file || o.resume || o.web_search);

  o = parse_options(std::vector<std::string>{"-p", "hi", "--model", "--web-search", "--agent", "chat", "-m",
                                             "x", "--log-file", "l.jsonl", "--web-search"});
  EXPECT_EQ(o.prompt, "hi");
  EXPECT_EQ(o.model, "x");  // the later occurrence wins
  EXPECT_EQ(o.log_file, "l.jsonl");
  EXPECT_EQ(o.agent_kind, "general");
  EXPECT_TRUE(o.web_search);
  EXPECT_EQ(parse_options(std::vector<std::string>{"--agent", "coder"}).agent_kind, "code");
  EXPECT_EQ(parse_options(std::vector<std::string>{"--model", "--web-search"}).web_search, false);
  auto id = parse_options(std::vector<std::string>{"-r", "0b7e2b4c-4f3e-4a55-9d51-2b1fd3a0c9e1"}).resume;
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "0b7e2b4c-4f3e-4a55-9d51-2b1fd3a0c9e1");
}

TEST(TuiOptions, Rejections) {
  EXPECT_EQ(rejection({"--agent", "Code"}), "--agent must be either 'code' or 'general', got 'Code'");
  EXPECT_EQ(rejection({"-r", "123", "--agent", "general"}), "Invalid resume ID: '123' is not a valid UUID.");
  EXPECT_EQ(rejection({"--model"}), "--model");
  EXPECT_EQ(rejection({"hello"}), "hello");
  EXPECT_EQ(rejection({"hello", "world"}), "hello");
  EXPECT_EQ(rejection({"-p", "x", "--prompt"}), "--prompt");
}

TEST(TuiEvents, JsonDebugForm) {
  platform::json::value v = platform::json::parse(R"({"a":[1,"x",null,true,false],"b":{"c":2.5}})");
  EXPECT_EQ(
      json_debug(v),
      R"(Object({"a": Array([Number(1), String("x"), Null, True, False]), "b": Object({"c": Number(2.5)})}))");
  EXPECT_EQ(json_debug(platform::json::value("boom")), "String(\"boom\")");
}

TEST(TuiEvents, DisplayTextIsInert) { EXPECT_EQ(display_text("a\x1b[2Jb\tc\nd"), "a\u241b[2Jb    c\nd"); }

struct Fixture {
  std::shared_ptr<::internal::tui::FakeTerminalIo::State> io =
      std::make_shared<::internal::tui::FakeTerminalIo::State>();
  std::unique_ptr<::internal::tui::TUI> ui =
      ::internal::tui::TUI::new_(std::make_unique<::internal::tui::FakeTerminalIo>(io));
  TuiSession session;
  void on(event::EventDesc d) {
    handle_event(*ui, session, event::Event(trelmont::uuid::Uuid{}, 0, std::move(d)));
  }
  const ::internal::tui::AssistantMessage* assistant(std::size_t i) const {
    return ui->chat_log.components.at(i).as<::internal::tui::AssistantMessage>();
  }
};

TEST(TuiEvents, StatusTexts) {
  Fixture f;
  struct Case {
    event::EventDesc desc;
    bool busy;
    std::string activity;
    bool repaint;
  } cases[] = {
      {event::PreConversation{}, true, "starting conversation", true},
      {event::MessageQueued{}, true, "message queued", true},
      {event::TokenCounted{1234}, true, "tokens: 1234", true},
      {event::ContextPruned{9000, 4000}, true, "context pruned: 9000 -> 4000", true},
      {event::AssistantMessage{std::nullopt, {}, " \t\n"}, true, "receiving response", false},
      {event::Cancelled{}, false, "cancelled", true},
      {event::Failed{platform::json::value("boom")}, false, "failed: String(\"boom\")", true},
      {event::PostConversation{}, false, "idle", true},
  };
  for (auto& c : cases) {
    f.ui->render_requested = false;
    f.on(c.desc);
    EXPECT_EQ(f.ui->state.busy, c.busy) << c.activity;
    EXPECT_EQ(f.ui->state.activity_status, c.activity);
    EXPECT_EQ(f.ui->render_requested, c.repaint) << c.activity;
  }
  EXPECT_TRUE(f.ui->chat_log.components.empty());  // the blank message added nothing
  f.ui->render_requested = false;
  f.on(event::ToolAdded{});
  f.on(event::UserMessage{"old"});
  EXPECT_FALSE(f.ui->render_requested);
}

TEST(TuiEvents, ARunThatRaisedLeavesTheStatusBusyFreeWithTheFailure) {
  Fixture f;
  f.on(event::PreConversation{});
  f.on(event::AssistantMessage{std::nullopt, {}, "partial answer"});
  f.ui->render_requested = false;
  show_failed_run(*f.ui, f.session, "HTTP 401: Incorrect API key provided");
  EXPECT_FALSE(f.ui->state.busy);
  EXPECT_EQ(f.ui->state.activity_status, "failed: HTTP 401: Incorrect API key provided");
  EXPECT_TRUE(f.ui->render_requested);
  f.ui->update_status();
  EXPECT_NE(f.ui->status.text.find("[idle] failed: HTTP 401"), std::string::npos) << f.ui->status.text;
  // What the run streamed is kept; the failure follows it as an entry of its own.
  ASSERT_GE(f.ui->chat_log.components.size(), 2u);
  EXPECT_NE(f.assistant(0), nullptr);
  bool error_entry = false;
  for (const std::string& line : f.ui->chat_log.visible_lines(80, 100))
    error_entry =
        error_entry || line.find("Error: HTTP 401: Incorrect API key provided") != std::string::npos;
  EXPECT_TRUE(error_entry);
  EXPECT_FALSE(f.session.pending_stream);
}

TEST(TuiEvents, ARunWithAToolCall) {
  Fixture f;
  f.on(event::PreConversation{});
  f.on(event::AssistantMessageDelta{"Let me"});
  f.on(event::AssistantMessageDelta{" look"});
  EXPECT_EQ(f.session.pending_stream, "Let me look");
  flush_pending_stream(*f.ui, f.session);  // the flusher's tick
  ASSERT_EQ(f.ui->chat_log.components.size(), 1u);
  EXPECT_EQ(f.assistant(0)->text, "Let me look");
  f.on(event::AssistantMessage{std::nullopt, {}, "Let me look."});
  f.on(event::AssistantMessage{std::nullopt, {}, "Let me look!"});  // only the second is shown
  f.on(event::PreToolCall{ai::tool_call("c1", "read_file")});
  EXPECT_EQ(f.assistant(0)->text, "Let me look!");
  auto* tool = f.ui->chat_log.components.at(1).as<::internal::tui::ToolExecution>();
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->args, "");
  EXPECT_EQ(f.ui->state.activity_status, "calling tool: read_file");
  f.on(event::PostToolCall{ai::tool_call("c1", "read_file"),
                           event::ToolOutcome::error(platform::json::value("no")), "no such file\x1b[0m"});
  EXPECT_EQ(tool->status, 3);
  EXPECT_EQ(tool->result, "no such file\u241b[0m");
  f.on(event::AssistantMessage{std::nullopt, {}, "Done."});
  f.on(event::PostConversation{});
  ASSERT_EQ(f.ui->chat_log.components.size(), 2u);  // the answer replaced the text above the tool entry
  EXPECT_EQ(f.assistant(0)->text, "Done.");
  EXPECT_FALSE(f.assistant(0)->streaming);
  f.on(event::AssistantMessage{std::nullopt, {}, "Next run"});
  flush_pending_stream(*f.ui, f.session);
  EXPECT_EQ(f.ui->chat_log.components.size(), 3u);  // a new run opens a new entry
}

// A model call that retries a stream which broke off: the notice is in the status line until the next
// attempt streams, the partial reply leaves the screen with the notice, and the next attempt's reply is
// shown once. The listener may still be behind
// the agent's log when the notice comes (a piece of the failed attempt on its way to it) or have caught up.
TEST(TuiEvents, ARetriedStreamReplacesItsPartialReply) {
  const std::string notice =
      "the model server 127.0.0.1:1 dropped the connection; trying again in 1 s (2 of 6)";
  for (bool behind : {true, false}) {
    SCOPED_TRACE(behind ? "the listener is behind" : "the listener has caught up");
    Fixture f;
    std::vector<event::Event> log;
    for (event::EventDesc d :
         {event::EventDesc(event::PreConversation{}),
          event::EventDesc(event::AssistantMessageDelta{"The answer"}),
          event::EventDesc(event::AssistantMessageDelta{" begins"}),
          event::EventDesc(event::AssistantMessageDelta{"The answer"}),
          event::EventDesc(event::AssistantMessageDelta{" begins and ends."}),
          event::EventDesc(event::AssistantMessage{std::nullopt, {}, "The answer begins and ends."}),
          event::EventDesc(event::PostConversation{})})
      log.emplace_back(trelmont::uuid::Uuid{}, 0, std::move(d));
    auto handle = [&](std::size_t i) { handle_event(*f.ui, f.session, log.at(i)); };
    handle(0);
    handle(1);
    if (!behind) handle(2);
    flush_pending_stream(*f.ui, f.session);
    f.ui->render_requested = false;
    show_retry_notice(*f.ui, f.session, &log[2], notice);
    EXPECT_TRUE(f.ui->state.busy);
    EXPECT_EQ(f.ui->state.activity_status, notice);
    EXPECT_TRUE(f.ui->render_requested);
    if (behind) handle(2);  // the failed attempt's last piece reaches the listener after the notice
    EXPECT_EQ(f.ui->state.activity_status, notice);
    flush_pending_stream(*f.ui, f.session);
    EXPECT_EQ(f.ui->chat_log.components.size(), 0u);  // the partial reply went with the notice
    EXPECT_FALSE(f.session.pending_stream);
    handle(3);
    EXPECT_EQ(f.ui->state.activity_status, "receiving response");
    EXPECT_EQ(f.session.pending_stream, "The answer");
    handle(4);
    flush_pending_stream(*f.ui, f.session);
    EXPECT_EQ(f.assistant(0)->text, "The answer begins and ends.");
    handle(5);
    handle(6);
    ASSERT_EQ(f.ui->chat_log.components.size(), 1u);
    EXPECT_EQ(f.assistant(0)->text, "The answer begins and ends.");
    EXPECT_EQ(f.ui->state.activity_status, "idle");
  }
  // A notice before the run has put anything in the log drops nothing that comes after it.
  Fixture f;
  show_retry_notice(*f.ui, f.session, nullptr, notice);
  EXPECT_EQ(f.ui->state.activity_status, notice);
  f.on(event::AssistantMessageDelta{"Hello"});
  EXPECT_EQ(f.session.pending_stream, "Hello");
}

}  // namespace
}  // namespace cmd::main::tui
