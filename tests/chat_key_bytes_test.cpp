// Bytes a terminal sends that are not UTF-8 (a Latin-1 terminal's e-acute, a cut four-byte sequence, an
// overlong form, a surrogate, a lone continuation byte), typed or pasted, in both chats in a real terminal
// (tmux) against a loopback fake model: each line is sent with U+FFFD for each maximal ill-formed subpart,
// a paste ends at its end mark whatever it holds, nothing typed after such a byte is lost, and the chat goes
// on. The line chat's history keeps such bytes as they are across a rewrite, and a recalled history line is
// drawn with its control characters shown, never obeyed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

// Coroutines here take references only to what their caller keeps alive until they end; lambda coroutines
// capture only while the lambda outlives its coroutine: awaited in the statement that calls it, or owned by
// the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// An expectation that ends the coroutine when it fails, with the screen in the failure's message.
#define SCREEN_ASSERT(cond, tmux)                            \
  do {                                                       \
    const bool held_ = (cond);                               \
    EXPECT_TRUE(held_) << #cond << "\n" << (tmux).capture(); \
    if (!held_) co_return;                                   \
  } while (0)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace chat_key_bytes {

using namespace testsupport::e2e;
using testsupport::TmuxSession;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

Task<bool> shows(const TmuxSession& t, std::string text, int timeout_ms = 20000) {
  co_return co_await platform::run_blocking([&t, text, timeout_ms] { return t.wait_for(text, timeout_ms); });
}

// Typed, pasted or pressed through tmux on a worker, so the fake model keeps answering on the event loop
// while the command runs.
Task<void> type(const TmuxSession& t, std::string text) {
  co_await platform::run_blocking_void([&t, text] { t.type(text); });
}
Task<void> paste(const TmuxSession& t, std::string text) {
  co_await platform::run_blocking_void([&t, text] { t.paste(text); });
}
Task<void> keys(const TmuxSession& t, std::vector<std::string> names) {
  co_await platform::run_blocking_void([&t, names] { t.keys(names); });
}

// The text of the last user message of a Chat Completions request body.
std::string last_user_message(const std::string& body) {
  std::string last;
  const json::value request = json::parse(body);
  for (const auto& m : request.at("messages").as_array()) {
    if (m.at("role") != "user") continue;
    const auto& content = m.at("content");
    if (content.is_string()) {
      last = content.as_string();
    } else {
      for (const auto& part : content.as_array())
        if (part.as_object().contains("text")) last = part.at("text").as_string();
    }
  }
  return last;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Bytes {
  std::string name;
  std::string raw;
  int replacements;  // maximal ill-formed subparts, each read as one U+FFFD
};

const std::vector<Bytes> kBytes = {
    {"Latin-1 e-acute", "\xE9", 1},        {"cut four-byte sequence", "\xF0\x9F\x98", 1},
    {"overlong slash", "\xC0\xAF", 2},     {"surrogate", "\xED\xA0\x80", 3},
    {"lone continuation byte", "\x80", 1},
};

enum class Way { TypedInside, TypedAtEnd, PastedInside, PastedAtEnd };

struct Editor {
  std::string name;
  std::string args;   // after the program
  std::string ready;  // on screen whenever the editor waits for input
};

TEST(ChatKeyBytes, AByteThatIsNotUtf8IsSentAsTextAllowsInBothChatsTypedAndPasted) {
  const Editor editors[] = {
      {"line chat", "-m F/m", "$"},
      {"full-screen chat", "tui -m F/m", "[idle] idle | connected"},
  };
  const Way ways[] = {Way::TypedInside, Way::TypedAtEnd, Way::PastedInside, Way::PastedAtEnd};
  for (const auto& editor : editors) {
    SCOPED_TRACE(editor.name);
    TempDir home, ws;
    support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                          testsupport::models_config_json("F", s.url() + "/v1"));
      const std::string command =
          "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
          testsupport::tarnwick_bin() + " " + editor.args + "; echo \"exited $?\"; sleep 600";
      TmuxSession tmux(command, home.path(), 120, 40);
      SCREEN_ASSERT(co_await shows(tmux, editor.ready), tmux);
      std::size_t sent = 0;
      for (Way way : ways) {
        for (const Bytes& b : kBytes) {
          const bool inside = way == Way::TypedInside || way == Way::PastedInside;
          const bool typed = way == Way::TypedInside || way == Way::TypedAtEnd;
          const std::string label = "case" + std::to_string(sent) + " x";
          SCOPED_TRACE(label + " " + b.name + (typed ? " typed" : " pasted") +
                       (inside ? " inside" : " at end"));
          const std::string tail = "y tail" + std::to_string(sent) + ".";
          const std::string after = inside ? tail : "";
          if (typed) {
            co_await type(tmux, label + b.raw + after);
          } else {
            co_await paste(tmux, label + b.raw + after);
          }
          // What follows the byte is in the input (typed, it was not eaten; pasted, the paste ended).
          if (inside) SCREEN_ASSERT(co_await shows(tmux, tail), tmux);
          const std::string answer = "answer-" + std::to_string(sent) + ".";
          s.push(testsupport::text_reply(answer));
          co_await keys(tmux, {"Enter"});
          const bool answered = co_await shows(tmux, answer);
          EXPECT_TRUE(answered) << tmux.capture();
          if (!answered) co_return;  // the chat ended or is stuck: the cases after this one say nothing more
          CO_ASSERT_EQ(s.requests().size(), sent + 1);
          EXPECT_EQ(last_user_message(s.requests()[sent].body),
                    label + repeated(kReplacement, b.replacements) + after)
              << s.requests()[sent].body;
          ++sent;
          SCREEN_ASSERT(co_await shows(tmux, editor.ready), tmux);
        }
      }
      // A plain line after them all is answered too.
      s.push(testsupport::text_reply("plain answered"));
      co_await type(tmux, "plain line");
      co_await keys(tmux, {"Enter"});
      EXPECT_TRUE(co_await shows(tmux, "plain answered")) << tmux.capture();
      CO_ASSERT_EQ(s.requests().size(), sent + 1);
      EXPECT_EQ(last_user_message(s.requests()[sent].body), "plain line");
      co_await keys(tmux, {editor.args.starts_with("tui") ? "C-c" : "C-d"});
      EXPECT_TRUE(co_await shows(tmux, "exited 0")) << tmux.capture();
    });
  }
}

// The line chat's history file holding entries that are not UTF-8 and entries with control sequences (an
// OSC title ending in BEL, the one-byte C1 CSI): after one typed line the file is rewritten with every
// earlier entry as it was, byte for byte, and Up draws a recalled entry with its controls shown inert (as
// the conversation views show them), so the terminal neither takes a title nor starts a sequence.
TEST(ChatKeyBytes, TheLineChatHistoryKeepsItsBytesAndShowsARecalledLineInert) {
  TempDir dir;
  const std::string home = dir.path() + "/home", proj = dir.path() + "/proj";
  const std::string history = home + "/.ostrane/products/tarnwick/history";
  fs::create_directories(fs::path(history).parent_path());
  fs::create_directories(proj);
  const std::string planted =
      "caf\xE9 latin1\n"
      "cut \xF0\x9F\x98 sequence\n"
      "surrogate \xED\xA0\x80 and \xC0\xAF and \x80\n"
      "csi \xC2\x9B"
      "7m c1 line\n"
      "title \x1B]0;pwned\x07 osc line\n";
  testsupport::write_file(history, planted);
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    testsupport::write_fake_providers(home, s.url() + "/v1");
    TmuxSession tmux("cd " + proj + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                         testsupport::tarnwick_bin() + " -m fake/m; echo \"exited $?\"; sleep 600",
                     home, 100, 30);
    SCREEN_ASSERT(co_await shows(tmux, "$"), tmux);

    // The newest entry: ESC and BEL shown as their control pictures, the title never set.
    co_await keys(tmux, {"Up"});
    EXPECT_TRUE(co_await shows(tmux, "title \u241B]0;pwned\u2407 osc line")) << tmux.capture();
    // The one before: the C1 CSI shown as U+FFFD.
    co_await keys(tmux, {"Up"});
    EXPECT_TRUE(co_await shows(tmux, "csi \uFFFD7m c1 line")) << tmux.capture();
    // Bytes that are not UTF-8: one U+FFFD each, in the columns the editor counts for them.
    co_await keys(tmux, {"Up"});
    EXPECT_TRUE(co_await shows(tmux, "surrogate \uFFFD\uFFFD\uFFFD and \uFFFD\uFFFD and \uFFFD"))
        << tmux.capture();

    co_await keys(tmux, {"C-u"});
    s.push(testsupport::text_reply("new line answered"));
    co_await type(tmux, "new line");
    co_await keys(tmux, {"Enter"});
    EXPECT_TRUE(co_await shows(tmux, "new line answered")) << tmux.capture();
    co_await keys(tmux, {"C-d"});
    EXPECT_TRUE(co_await shows(tmux, "exited 0")) << tmux.capture();
  });
  EXPECT_EQ(testsupport::read_file(history), planted + "new line\n");
}

}  // namespace chat_key_bytes
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
