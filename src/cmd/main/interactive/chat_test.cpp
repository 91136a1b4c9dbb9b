#include "cmd/main/interactive/chat.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/readline/fake_terminal_test.hpp"
#include "internal/readline/readline.hpp"
#include "support/loop_wait.hpp"

namespace cmd::main::interactive {
namespace {

using internal::readline::testing::FakeState;
using internal::readline::testing::FakeTerminal;
using platform::Task;

// ---- event display ----

TEST(ChatDisplay, ToolCallsResultsAndReplies) {
  struct Case {
    std::string name;
    event::EventDesc desc;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no arguments", event::PreToolCall{ai::tool_call("1", "list_files")}, {"% list_files"}},
      {"empty object", event::PreToolCall{ai::tool_call("1", "t", "{}")}, {"% t {}"}},
      {"object",
       event::PreToolCall{ai::tool_call("1", "t", R"({"a":[1,2]})")},
       {"% t {\n  \"a\": [\n    1,\n    2\n  ]\n}"}},
      {"not JSON",
       event::PreToolCall{ai::tool_call("1", "execute_command", "ls -la")},
       {"% execute_command\n  ls -la"}},
      {"result lines",
       event::PostToolCall{ai::tool_call("1", "t"), event::ToolOutcome::result("x"), "a\nb\n"},
       {"> a", "> b", "> "}},
      {"empty result",
       event::PostToolCall{ai::tool_call("1", "t"), event::ToolOutcome::result("x"), ""},
       {"> "}},
      {"reply", event::AssistantMessage{std::nullopt, {}, "  Hello\n"}, {"  Hello\n"}},
      {"blank reply", event::AssistantMessage{std::nullopt, {}, " \n\t\r "}, {}},
      {"delta", event::AssistantMessageDelta{"partial"}, {}},
      // Model and tool text cannot move the cursor or change the terminal.
      {"escape in a reply", event::AssistantMessage{std::nullopt, {}, "a\x1b[2Jb"}, {"a\xe2\x90\x9b[2Jb"}},
      {"carriage return in a result",
       event::PostToolCall{ai::tool_call("1", "t"), event::ToolOutcome::result("x"), "x\ry"},
       {"> x\xe2\x90\x8dy"}},
      {"escape in a tool name",
       event::PreToolCall{ai::tool_call("1", "t\x1b]0;x\x07")},
       {"% t\xe2\x90\x9b]0;x\xe2\x90\x87"}},
  };
  for (const Case& c : cases) EXPECT_EQ(display_lines(c.desc), c.lines) << c.name;
}

// ---- the chat loop ----

class FakeHost : public ChatHost {
 public:
  void add_listener(Listener l) override { listener = std::move(l); }
  std::vector<event::Event> history() override { return {}; }
  void set_retry_notice(transport::RetryNoticeCallback notice) override { retry_notice = std::move(notice); }
  Task<void> start(std::string message) override {
    started.push_back(message);
    if (fail) throw platform::Failure("boom");
    if (block_next) {
      block_next = false;
      try {
        co_await release.wait();
      } catch (...) {
        cancelled = true;
        throw;
      }
    }
  }
  std::vector<std::string> clear_inputs() override {
    ++cleared;
    return std::exchange(waiting, {});
  }

  Listener listener;
  transport::RetryNoticeCallback retry_notice;
  std::vector<std::string> started;
  std::vector<std::string> waiting;
  bool fail = false;
  bool block_next = false;
  bool cancelled = false;
  int cleared = 0;
  platform::Event release;
};

struct Chat {
  FakeHost host;
  std::shared_ptr<FakeState> term = std::make_shared<FakeState>();
  internal::readline::Interface* editor = nullptr;

  // Runs the chat with `script` beside it; the script's end of input ends the chat, which then returns
  // normally.
  void run(std::function<Task<void>(Chat&)> script, std::optional<std::string> initial = std::nullopt) {
    platform::block_on([](Chat& c, std::function<Task<void>(Chat&)> s,
                          std::optional<std::string> first) -> Task<void> {
      platform::TaskGroup group;
      bool eof = false;
      group.spawn([](Chat& chat, std::optional<std::string> p, bool& ended) -> Task<void> {
        co_await chat_loop(chat.host, p, [&chat] {
          auto e = std::make_unique<internal::readline::Interface>(std::make_unique<FakeTerminal>(chat.term));
          chat.editor = e.get();
          return e;
        });
        ended = true;
      }(c, std::move(first), eof));
      co_await s(c);
      c.term->input.push("");
      co_await group.wait();
      EXPECT_TRUE(eof);
    }(*this, std::move(script), std::move(initial)));
  }
};

// Waits for `cond`, up to a hung run's bound.
Task<void> until(std::function<bool()> cond) {
  EXPECT_TRUE(co_await testsupport::loop_wait_until(cond, testsupport::kLoadedMachineBoundMs, 1));
}

TEST(ChatLoop, OneTurnPerLineAndAnInitialPromptFirst) {
  Chat c;
  c.run(
      [](Chat& chat) -> Task<void> {
        co_await until([&] { return chat.host.started.size() == 1; });
        chat.term->input.push("one\r\r");
        co_await until([&] { return chat.host.started.size() == 3; });
      },
      "first");
  EXPECT_EQ(c.host.started, (std::vector<std::string>{"first", "one", ""}));
  EXPECT_TRUE(c.host.listener);
}

TEST(ChatLoop, LinesEnteredDuringATurnRunAfterItInOrder) {
  Chat c;
  c.host.block_next = true;
  c.run([](Chat& chat) -> Task<void> {
    chat.term->input.push("a\r");
    co_await until([&] { return chat.host.started.size() == 1; });
    chat.term->input.push("b\rc\rtyping");
    co_await until([&] { return chat.editor->buffer == "typing"; });
    EXPECT_EQ(chat.host.started.size(), 1u);
    chat.host.release.notify_all();
    co_await until([&] { return chat.host.started.size() == 3; });
    // The text typed but not entered stays in the edit line.
    EXPECT_EQ(chat.editor->buffer, "typing");
  });
  EXPECT_EQ(c.host.started, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ChatLoop, CtrlCCancelsTheRunningTurnAndPutsAWaitingMessageBack) {
  Chat c;
  c.host.block_next = true;
  c.run([](Chat& chat) -> Task<void> {
    chat.term->input.push("slow\r");
    co_await until([&] { return chat.host.started.size() == 1; });
    chat.host.waiting = {"queued text", "dropped"};
    chat.term->input.push("\x03");
    co_await until([&] { return chat.host.cancelled && chat.editor->buffer == "queued text"; });
    EXPECT_EQ(chat.editor->cursor, 0);
    chat.term->input.push("\x05\x15");  // Ctrl-E, Ctrl-U: an empty line for the end of input
    co_await until([&] { return chat.editor->buffer.empty(); });
  });
  EXPECT_EQ(c.host.started, (std::vector<std::string>{"slow"}));
  EXPECT_EQ(c.host.cleared, 1);
}

TEST(ChatLoop, CtrlCWhileIdleDiscardsTheLineAndDrawsAFreshPrompt) {
  Chat c;
  c.run([](Chat& chat) -> Task<void> {
    chat.term->input.push("abc\x03");
    co_await until([&] { return chat.term->all().find("\r\n") != std::string::npos; });
    co_await until([&] { return chat.term->writes.back().find("$ ") != std::string::npos; });
    EXPECT_EQ(chat.editor->buffer, "");
    chat.term->writes.clear();
    chat.term->input.push("\x03");
    co_await until([&] { return chat.term->all().find("$ ") != std::string::npos; });
    EXPECT_EQ(chat.term->all(), "\r\n\x1b[1G\x1b[0J$ \x1b[3G");
  });
  EXPECT_TRUE(c.host.started.empty());
  EXPECT_EQ(c.host.cleared, 0);
}

TEST(ChatLoop, AFailedTurnPutsAWaitingMessageBackAndTheChatGoesOn) {
  Chat c;
  c.host.fail = true;
  c.run([](Chat& chat) -> Task<void> {
    chat.host.waiting = {"again"};
    chat.term->input.push("x\r");
    co_await until([&] { return chat.editor->buffer == "again"; });
    chat.host.fail = false;
    chat.term->input.push("\r");
    co_await until([&] { return chat.host.started.size() == 2; });
  });
  EXPECT_EQ(c.host.started, (std::vector<std::string>{"x", "again"}));
}

TEST(ChatLoop, EndOfInputEndsTheChatInTheMiddleOfATurn) {
  Chat c;
  c.host.block_next = true;
  c.run([](Chat& chat) -> Task<void> {
    chat.term->input.push("slow\r");
    co_await until([&] { return chat.host.started.size() == 1; });
  });
  EXPECT_TRUE(c.host.cancelled);
}

TEST(ChatLoop, CtrlDOnAnEmptyLineEndsTheChatNormallyAndOtherEditorErrorsEndItWithTheError) {
  struct Case {
    std::string name;
    std::string input;
    bool fail_write;
    bool raises;
  };
  const Case cases[] = {
      // Ctrl-D on a line with text at its end deletes nothing; on the emptied line it ends the chat.
      {"ctrl-d", "ab\x04\x15\x04", false, false},
      {"input gone", "", false, false},
      {"terminal fails", "", true, true},
  };
  for (const Case& c : cases) {
    FakeHost host;
    auto term = std::make_shared<FakeState>();
    term->fail_write = c.fail_write;
    term->input.push(c.input);
    auto run = [&] {
      platform::block_on(chat_loop(host, std::nullopt, [&term] {
        return std::make_unique<internal::readline::Interface>(std::make_unique<FakeTerminal>(term));
      }));
    };
    if (c.raises) {
      EXPECT_THROW(run(), trelmont::errno_::Errno) << c.name;
    } else {
      EXPECT_NO_THROW(run()) << c.name;
    }
    EXPECT_TRUE(host.started.empty()) << c.name;
  }
}

}  // namespace
}  // namespace cmd::main::interactive
