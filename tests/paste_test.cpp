// A multi-line paste in both editors (the line chat and the full-screen chat) in a real terminal (tmux,
// which sends a paste between the bracketed-paste marks when the program asked for them): the paste goes
// into the input whole, nothing is sent until Enter, and the one request the loopback fake model receives
// holds the three lines with their line feeds. The full-screen input scrolls sideways to keep the cursor's
// end in view, and the line chat's Ctrl-D leaves the shell on a fresh line.
#include <gtest/gtest.h>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using agent::testing::text_reply;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::TempDir;
using testsupport::TmuxSession;

Task<bool> wait_for(const TmuxSession& t, std::string text,
                    int timeout_ms = testsupport::kLoadedMachineBoundMs) {
  co_return co_await platform::run_blocking([&t, text, timeout_ms] { return t.wait_for(text, timeout_ms); });
}

// The user messages of a Chat Completions request body.
std::vector<std::string> user_messages(const std::string& body) {
  std::vector<std::string> out;
  const platform::json::value request = platform::json::parse(body);
  for (const auto& m : request.at("messages").as_array())
    if (m.at("role") == "user") {
      const auto& content = m.at("content");
      if (content.is_string()) {
        out.emplace_back(content.as_string());
      } else {
        for (const auto& part : content.as_array())
          if (part.as_object().contains("text")) out.emplace_back(part.at("text").as_string());
      }
    }
  return out;
}

struct Editor {
  std::string name;
  std::string args;    // after the program
  std::string ready;   // on screen once the editor waits for input
  std::string pasted;  // on screen once the paste is in the input
};

TEST(Paste, AThreeLinePasteIsOneMessageInBothEditors) {
  const Editor editors[] = {
      {"line chat", "-m F/m", "$", "| third line"},
      {"full-screen chat", "tui -m F/m", "[idle] idle | connected",
       "first line\u21b5second line\u21b5third line"},
  };
  for (const auto& editor : editors) {
    SCOPED_TRACE(editor.name);
    TempDir home, ws;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                          testsupport::models_config_json("F", s.url() + "/v1"));
      const std::string command =
          "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
          testsupport::tarnwick_bin() + " " + editor.args + "; echo \"exited $?\"; sleep 600";
      TmuxSession tmux(command, home.path(), 100, 30);
      CO_ASSERT_TRUE(co_await wait_for(tmux, editor.ready));

      tmux.paste("first line\nsecond line\nthird line");
      bool shown = co_await wait_for(tmux, editor.pasted);
      EXPECT_TRUE(shown) << tmux.capture();
      // Nothing went out with the paste's line breaks.
      co_await platform::sleep_ms(500);
      EXPECT_EQ(s.requests().size(), 0u) << tmux.capture();

      s.push(text_reply({"pasted and answered"}));
      tmux.keys({"Enter"});
      EXPECT_TRUE(co_await wait_for(tmux, "pasted and answered")) << tmux.capture();
      CO_ASSERT_TRUE(s.requests().size() == 1u);
      EXPECT_EQ(user_messages(s.requests()[0].body),
                std::vector<std::string>{"first line\nsecond line\nthird line"})
          << s.requests()[0].body;

      if (editor.args.starts_with("tui")) {
        // An input wider than the line scrolls: its end, where the cursor is, stays in view.
        tmux.type(std::string(150, 'x') + "END");
        EXPECT_TRUE(co_await wait_for(tmux, "xxxEND")) << tmux.capture();
        tmux.keys({"C-c"});
        EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
      } else {
        tmux.keys({"C-d"});
        EXPECT_TRUE(co_await wait_for(tmux, "\nexited 0")) << tmux.capture();
      }
    });
  }
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
