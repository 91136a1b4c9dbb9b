// The interactive line-mode chat in a real terminal against a loopback fake model provider: the "$ " prompt,
// a request answered with tool calls, tool results and a reply, a failed turn, Ctrl-C cancelling a running
// turn and discarding a typed line, history kept across runs, and the terminal back in its own mode after
// the chat ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "agent/testing.hpp"
#include "platform/loop/async.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/loop_wait.hpp"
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
using agent::testing::tool_reply;
using namespace testsupport::e2e;
using testsupport::TmuxSession;

constexpr auto trimmed = testsupport::trim_end;

// The private part of a process's resident size (heap and stacks), in KiB; 0 when it cannot be read.
long rss_anon_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return 0;
}

Task<bool> wait_for(const TmuxSession& tmux, std::string text) {
  co_return co_await platform::run_blocking([&] { return tmux.wait_for(text); });
}

// The screen once `settled` holds of it (the last screen seen when it never did within the loaded-machine
// bound): a redraw is awaited by what it draws, not by a pause.
Task<std::string> screen_when(const TmuxSession& tmux, std::function<bool(const std::string&)> settled) {
  co_return co_await platform::run_blocking([&] {
    std::string screen;
    testsupport::wait_until([&] { return settled(screen = tmux.capture()); });
    return screen;
  });
}

class InteractiveChat : public ::testing::Test {
 protected:
  TempDir home, ws;

  // The chat in a tmux pane with a provider "F" at the fake's address; the terminal's modes before and after
  // are saved.
  std::string script(const FakeHttpServer& s) {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("F", s.url() + "/v1"));
    return "cd " + ws.path() + " && stty -g > before && env -u CI " + testsupport::tarnwick_bin() +
           " -m F/m; status=$?; stty -g > after; echo exited $status; sleep 600";
  }
};

TEST_F(InteractiveChat, TurnsEventsInterruptsHistoryAndTheTerminalRestored) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    {
      TmuxSession tmux(script(s), home.path(), 100, 40);
      CO_ASSERT_TRUE(co_await wait_for(tmux, "$"));

      // Ctrl-C while idle discards the typed line: it never reaches the model. Here, before the first turn,
      // the chat is idle for certain; once a turn's answer is drawn the turn may still be saving, and a
      // Ctrl-C then cancels that turn and keeps the line.
      tmux.type("junk");
      tmux.keys({"C-c"});

      // A request answered with a tool call, its result and a reply.
      s.push(tool_reply({{"c1", "execute_command", R"({"command":"echo from-the-tool"})"}}));
      s.push(text_reply({"All ", "done"}));
      tmux.type("run it");
      tmux.keys({"Enter"});
      EXPECT_TRUE(co_await wait_for(tmux, "All done")) << tmux.capture();
      std::string screen = tmux.capture();
      EXPECT_NE(screen.find("% execute_command {\n  \"command\": \"echo from-the-tool\"\n}"),
                std::string::npos)
          << screen;
      EXPECT_NE(screen.find("> "), std::string::npos) << screen;
      EXPECT_NE(screen.find("from-the-tool"), std::string::npos) << screen;

      // A turn that fails is reported with "! " and the chat goes on.
      s.push(FakeReply::text(400, R"({"error":{"message":"bad request"}})"));
      tmux.type("fail please");
      tmux.keys({"Enter"});
      EXPECT_TRUE(co_await wait_for(tmux, "! ")) << tmux.capture();

      // Ctrl-C cancels a running turn; the next line is answered.
      s.push(FakeReply::hang());
      tmux.type("slow one");
      tmux.keys({"Enter"});
      co_await s.wait_for_requests(4);
      tmux.keys({"C-c"});
      s.push(text_reply({"second answer"}));
      tmux.type("after");
      tmux.keys({"Enter"});
      EXPECT_TRUE(co_await wait_for(tmux, "second answer")) << tmux.capture();

      s.push(text_reply({"third answer"}));
      tmux.type("last");
      tmux.keys({"Enter"});
      EXPECT_TRUE(co_await wait_for(tmux, "third answer")) << tmux.capture();
      for (const auto& r : s.requests()) EXPECT_EQ(r.body.find("junk"), std::string::npos);

      // Ctrl-D on an empty line ends the chat, with the terminal in its own mode again.
      tmux.keys({"C-d"});
      CO_ASSERT_TRUE(co_await wait_for(tmux, "exited"));
      EXPECT_EQ(trimmed(testsupport::read_file(ws.file("after"))),
                trimmed(testsupport::read_file(ws.file("before"))));
    }
    {
      // The next run has the lines of the last one in its history.
      TmuxSession tmux(script(s), home.path(), 100, 40);
      CO_ASSERT_TRUE(co_await wait_for(tmux, "$"));
      tmux.keys({"Up"});
      EXPECT_TRUE(co_await wait_for(tmux, "$ last")) << tmux.capture();
      tmux.keys({"C-u", "C-d"});
      CO_ASSERT_TRUE(co_await wait_for(tmux, "exited"));
    }
  });
}

TEST_F(InteractiveChat, AWrongKeyShowsTheProvidersMessageAndCtrlDEndsWithStatusZero) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // Every attempt, retries included, is refused the way OpenAI refuses a wrong key.
    s.set_default(
        FakeReply::text(401,
                        "{\n    \"error\": {\n        \"message\": \"Incorrect API key provided: k.\",\n"
                        "        \"type\": \"invalid_request_error\",\n        \"code\": "
                        "\"invalid_api_key\"\n    }\n}\n"));
    TmuxSession tmux(script(s), home.path(), 100, 40);
    CO_ASSERT_TRUE(co_await wait_for(tmux, "$"));
    tmux.type("hello");
    tmux.keys({"Enter"});
    // No retry mends a wrong key: the turn fails on the first answer.
    bool shown = co_await platform::run_blocking(
        [&] { return tmux.wait_for("! HTTP 401: Incorrect API key provided: k."); });
    std::string screen = tmux.capture();
    EXPECT_TRUE(shown) << screen;
    EXPECT_EQ(screen.find("HttpError"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("invalid_request_error"), std::string::npos) << screen;

    // Ctrl-D on the empty line is a normal end: status 0 and no error line.
    tmux.keys({"C-d"});
    EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("EOF"), std::string::npos) << tmux.capture();
  });
}

TEST_F(InteractiveChat, NoModelOrNoTerminalEndsBeforeAnyPrompt) {
  testsupport::RunOptions options;
  options.env["HOME"] = home.path();
  options.cwd = ws.path();
  for (const char* key :
       {"QWEN_API_KEY", "DASHSCOPE_API_KEY", "KIMI_API_KEY", "MOONSHOT_API_KEY", "KIMI_CODING_API_KEY",
        "OPEN_ROUTER_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_KEY"})
    options.env[key] = std::nullopt;
  auto none = testsupport::run_tarnwick({}, options);
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("No model available; please configure a model first.\n"), std::string::npos)
      << none.out;
  EXPECT_EQ(none.out.find("$ "), std::string::npos) << none.out;

  // A standard input that is not a terminal ends the chat at set-up, before the initial prompt runs.
  support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                      testsupport::models_config_json("F", "http://127.0.0.1:9/v1"));
  options.input = "hello\n";
  auto piped = testsupport::run_tarnwick({"-m", "F/m", "-p", "hi"}, options);
  EXPECT_EQ(piped.status, 1);
  EXPECT_NE(piped.out.find("The chat needs a terminal for its input and output; to run a prompt without one, "
                           "use `tarnwick exec --prompt-file <file> --model <id>`\n"),
            std::string::npos)
      << piped.out;
  EXPECT_EQ(piped.out.find("$ hi"), std::string::npos) << piped.out;
}

// The arguments of a write_to_file call, streamed in two pieces, and the moment after each piece.
struct StreamedWrite {
  bool rest = false;        // the test's word: the rest of the call may come
  bool first_sent = false;  // the first piece is out
  bool rest_sent = false;   // the rest of the call and the stream's end are out
};
FakeReply streamed_write(StreamedWrite& moments) {
  using agent::testing::chunk_json;
  auto call_piece = [](json::object function, bool first) {
    json::object call{{"index", 0}, {"function", std::move(function)}};
    if (first) {
      call["id"] = "call_0";
      call["type"] = "function";
    }
    return chunk_json(json::object{{"tool_calls", json::array{call}}});
  };
  FakeReply reply = FakeReply::sse(agent::testing::data_lines(
      {call_piece(json::object{{"name", "write_to_file"}, {"arguments", R"({"path":"w.txt",)"}}, true),
       call_piece(json::object{{"arguments", R"("content":"written"})"}}, false),
       chunk_json(json::object(), "tool_calls"), agent::testing::usage_chunk(100, 5)}));
  reply.events[1].hold_until = [&moments] {
    moments.first_sent = true;
    return moments.rest;
  };
  // A comment after the end: asked once everything before it was written.
  reply.events.push_back({0, ": end\n\n", [&moments] { return moments.rest_sent = true; }});
  return reply;
}

// The bytes the terminal `tty` holds for its reader, not yet read.
int unread_input(const std::string& tty) {
  const int fd = ::open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) n = -1;
  ::close(fd);
  return n;
}

// A Ctrl-C typed while a write_to_file call still streams in ends the turn before the call runs, also when
// the chat takes the key only with the rest of the call at hand: the chat is stopped while the rest of the
// call reaches its socket and the key its terminal, and goes on with both waiting. The file is never
// written, the model is not told of a result, and the next line is answered.
TEST_F(InteractiveChat, ACtrlCTypedWhileAToolCallStreamsInKeepsTheCallFromRunning) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("F", s.url() + "/v1"));
    // The chat is a child of the pane's shell: tmux resumes a pane's own first process once it stops.
    TmuxSession tmux("cd " + ws.path() + " && echo $$ > pid && env -u CI " + testsupport::tarnwick_bin() +
                         " -m F/m; sleep 600",
                     home.path(), 100, 40);
    CO_ASSERT_TRUE(co_await wait_for(tmux, "$"));
    StreamedWrite moments;
    s.push(streamed_write(moments));
    s.push(text_reply({"second answer"}));
    tmux.type("write it");
    tmux.keys({"Enter"});
    CO_ASSERT_TRUE(co_await testsupport::loop_wait_until([&] { return moments.first_sent; }));
    const auto children = testsupport::children_of(std::stoi(testsupport::read_file(ws.file("pid"))));
    CO_ASSERT_EQ(children.size(), 1u);
    const pid_t chat = children.front();
    CO_ASSERT_EQ(::kill(chat, SIGSTOP), 0);
    const bool stopped = co_await platform::run_blocking([chat] {
      return testsupport::wait_until([chat] {
        const std::string stat = testsupport::proc_file(chat, "stat");
        const auto paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
      });
    });
    EXPECT_TRUE(stopped);
    moments.rest = true;
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&] { return moments.rest_sent; }));
    const std::string tty = tmux.pane_tty();
    const bool key_waits = co_await platform::run_blocking([&tmux, tty] {
      tmux.keys({"C-c"});
      return testsupport::wait_until([tty] { return unread_input(tty) >= 1; });
    });
    EXPECT_TRUE(key_waits);
    EXPECT_EQ(::kill(chat, SIGCONT), 0);

    tmux.type("after");
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for(tmux, "second answer")) << tmux.capture();
    EXPECT_FALSE(std::filesystem::exists(ws.file("w.txt"))) << tmux.capture();
    CO_ASSERT_EQ(s.requests().size(), 2u);
    EXPECT_NE(s.requests()[1].body.find("after"), std::string::npos);
    // The model is told the call returned no result: it never ran.
    EXPECT_NE(s.requests()[1].body.find(
                  "Tool call interrupted: the turn ended before this call returned a result."),
              std::string::npos)
        << s.requests()[1].body;
  });
}

// Text typed while a turn runs is kept for the next prompt: the answer starts on a line of its own above it,
// and the next prompt has it with the cursor at its end, so what is typed or pasted next follows it.
TEST_F(InteractiveChat, TextTypedAheadFollowsTheAnswerWithTheCursorAtItsEnd) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    TmuxSession tmux(script(s), home.path(), 100, 40);
    CO_ASSERT_TRUE(co_await wait_for(tmux, "$"));
    bool answer = false;
    FakeReply slow = text_reply({"Thinking ...", " slow answer."});
    slow.hold_until = [&answer] { return answer; };
    s.push(slow);
    tmux.type("first");
    tmux.keys({"Enter"});
    co_await s.wait_for_requests(1);
    tmux.type("typed ahead");
    EXPECT_TRUE(co_await wait_for(tmux, "$ typed ahead")) << tmux.capture();
    answer = true;
    EXPECT_TRUE(co_await wait_for(tmux, "slow answer.")) << tmux.capture();
    EXPECT_TRUE(co_await wait_for(tmux, "$ first\nThinking ... slow answer.\n$ typed ahead\n"))
        << tmux.capture();

    // A paste and a key go where the cursor is: after the kept text.
    tmux.paste(" pasted");
    EXPECT_TRUE(co_await wait_for(tmux, "$ typed ahead pasted\n")) << tmux.capture();
    tmux.type("X");
    EXPECT_TRUE(co_await wait_for(tmux, "$ typed ahead pastedX\n")) << tmux.capture();
    s.push(text_reply({"second answer"}));
    tmux.keys({"Enter"});
    EXPECT_TRUE(co_await wait_for(tmux, "second answer")) << tmux.capture();
    auto second = co_await s.wait_for_requests(2);
    EXPECT_NE(second.body.find("\"typed ahead pastedX\""), std::string::npos) << second.body;
    tmux.keys({"C-d"});
    EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
  });
}

// The screen's rows, trailing blanks removed.
std::vector<std::string> screen_rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < screen.size()) {
    std::size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    rows.push_back(screen.substr(at, end - at));
    at = end + 1;
  }
  return rows;
}

// The rows from the last one that starts with `first` to the last non-empty row.
std::vector<std::string> rows_from(const std::string& screen, const std::string& first) {
  std::vector<std::string> rows = screen_rows(screen);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  for (std::size_t i = rows.size(); i-- > 0;)
    if (rows[i].starts_with(first)) return {rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end()};
  return {};
}

// The hex words of `bytes` for tmux's send-keys -H.
std::vector<std::string> hex_keys(const std::string& bytes) {
  std::vector<std::string> words = {"-H"};
  for (unsigned char b : bytes) {
    char word[3];
    std::snprintf(word, sizeof word, "%02x", b);
    words.emplace_back(word);
  }
  return words;
}

// A line longer than the terminal is wide, edited in the middle of a row after the first, shows once,
// wrapped where the terminal wraps it, and Ctrl-U and Ctrl-K clear all of its rows: ASCII, and two-column CJK
// and emoji characters at an even width and at an odd one, where a wide character does not fit a row's last
// column.
TEST_F(InteractiveChat, AWrappedLineIsRedrawnInPlaceAndClearedWhole) {
  const std::string ascii = "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij";
  struct Case {
    const char* name;
    int cols;
    const std::string& line;
    std::vector<std::string> rows;  // the screen's rows from the prompt's, after Left Left X
  };
  const std::string cjk = "\xe4\xb8\xad", emoji = "\xf0\x9f\x98\x80", pair = cjk + emoji;
  auto pairs = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += pair;
    return out;
  };
  const std::string wide = pairs(30);  // 60 characters of two columns each: a CJK character and an emoji
  // The prompt and 19 wide characters fill the first row: the 20th does not fit in the 41st column either.
  // At 40 columns X leaves one column, where the next wide character does not fit; at 41 it does.
  const std::string first = "$ " + pairs(9) + cjk, second = emoji + pairs(9) + cjk;
  const Case cases[] = {
      {"ASCII", 40, ascii, {"$ abcdefghijabcdefghijabcdefghijabcdefgh", "ijabcdefghijabcdefghXij"}},
      {"wide, 40 columns", 40, wide, {first, second, emoji + pairs(9) + "X", cjk + emoji}},
      {"wide, 41 columns", 41, wide, {first, second, emoji + pairs(9) + "X" + cjk, emoji}},
  };
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    TmuxSession tmux(script(s), home.path(), 40, 30);
    CO_ASSERT_TRUE(co_await wait_for(tmux, "$"));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      tmux.resize(c.cols, 30);
      // Typed in one go: the terminal hands the whole line over in one read.
      tmux.type(c.line);
      EXPECT_TRUE(co_await wait_for(tmux, c.line == ascii ? "ghij\n" : "\n" + emoji + "\n"))
          << tmux.capture();
      tmux.keys({"Left", "Left"});
      tmux.type("X");
      EXPECT_TRUE(co_await wait_for(tmux, "X")) << tmux.capture();
      std::string screen = co_await screen_when(
          tmux, [&](const std::string& seen) { return rows_from(seen, "$ ") == c.rows; });
      EXPECT_EQ(rows_from(screen, "$ "), c.rows) << screen;
      // The first row is on the screen once.
      EXPECT_EQ(screen.find(c.rows[0]), screen.rfind(c.rows[0])) << screen;

      // Ctrl-U takes all before the cursor: what is left after it stands alone on the prompt's row.
      const std::string rest = c.line == ascii ? "ij" : pair;
      tmux.keys({"C-u"});
      EXPECT_TRUE(co_await wait_for(tmux, "$ " + rest + "\n")) << tmux.capture();
      screen = co_await screen_when(tmux, [&](const std::string& seen) {
        return rows_from(seen, "$") == std::vector<std::string>{"$ " + rest};
      });
      EXPECT_EQ(rows_from(screen, "$"), std::vector<std::string>{"$ " + rest}) << screen;
      EXPECT_EQ(screen.find('X'), std::string::npos) << screen;
      EXPECT_EQ(screen.find("gh"), std::string::npos) << screen;
      EXPECT_EQ(screen.find(pair + pair), std::string::npos) << screen;
      tmux.keys({"C-k"});
      EXPECT_TRUE(co_await wait_for(tmux, "$\n")) << tmux.capture();
      screen = co_await screen_when(tmux, [&](const std::string& seen) {
        return rows_from(seen, "$") == std::vector<std::string>{"$"};
      });
      EXPECT_EQ(rows_from(screen, "$"), std::vector<std::string>{"$"}) << screen;
      EXPECT_EQ(screen.find(cjk), std::string::npos) << screen;
    }
    tmux.keys({"C-d"});
    EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
  });
}

// Home and End in every form terminals send, two forms a round, and as tmux sends its own Home and End keys:
// "abc def", Home, "H", End, "E".
TEST_F(InteractiveChat, HomeAndEndInEveryFormTerminalsSend) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> rounds[] = {
      {hex_keys("\x1b[1~"), hex_keys("\x1b[4~")},
      {hex_keys("\x1b[7~"), hex_keys("\x1b[8~")},
      {hex_keys("\x1b[H"), hex_keys("\x1b[F")},
      {hex_keys("\x1bOH"), hex_keys("\x1bOF")},
      {{"Home"}, {"End"}}};
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    TmuxSession tmux(script(s), home.path(), 80, 24);
    CO_ASSERT_TRUE(co_await wait_for(tmux, "$"));
    for (const auto& [home_key, end_key] : rounds) {
      SCOPED_TRACE(testing::PrintToString(home_key) + " " + testing::PrintToString(end_key));
      tmux.type("abc def");
      tmux.keys(home_key);
      tmux.type("H");
      tmux.keys(end_key);
      tmux.type("E");
      EXPECT_TRUE(co_await wait_for(tmux, "$ Habc defE\n")) << tmux.capture();
      tmux.keys({"C-u"});
      EXPECT_TRUE(co_await wait_for(tmux, "$\n")) << tmux.capture();
    }
    tmux.keys({"C-d"});
    EXPECT_TRUE(co_await wait_for(tmux, "exited 0")) << tmux.capture();
  });
}

}  // namespace

namespace {

// Every round builds its request and its save from the whole history and frees them again. The chat gives
// that memory back at once, so over 100 short turns its private resident size grows by about 1.5 MiB for a
// conversation file grown by 185 KiB; kept by the allocator for a while, those growing passes had made it
// grow by more than 4 MiB.
TEST_F(InteractiveChat, ResidentSizeFollowsTheConversationOverAHundredTurns) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kMemoryBoundsNeedThePlainBuild;
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    script(s);  // the provider's configuration
    const std::string pid_file = ws.path() + "/chat.pid";
    // The shell writes its process id and becomes the chat.
    TmuxSession tmux("cd " + ws.path() + " && echo $$ > chat.pid && exec env -u CI " +
                         testsupport::tarnwick_bin() + " -m F/m",
                     home.path(), 100, 40);
    const bool prompted = co_await wait_for(tmux, "$");
    EXPECT_TRUE(prompted) << tmux.capture();
    CO_ASSERT_TRUE(prompted);
    std::string pid;
    std::ifstream(pid_file) >> pid;
    CO_ASSERT_TRUE(!pid.empty());
    const std::string conversations = home.path() + "/.ostrane/products/tarnwick/conversations";
    auto file_size = [&] {
      std::uintmax_t size = 0;
      for (const auto& entry : std::filesystem::directory_iterator(conversations)) size += entry.file_size();
      return static_cast<long>(size);
    };
    // The size once the turn has ended and its save is written.
    auto settled = [&]() -> Task<long> {
      co_await platform::sleep_ms(300);
      co_return rss_anon_kib(pid);
    };
    constexpr int kFirst = 5;
    constexpr int kLast = 105;
    long rss_first = 0;
    long file_first = 0;
    for (int i = 0; i < kLast; ++i) {
      if (i == kFirst) {
        rss_first = co_await settled();
        file_first = file_size();
      }
      const std::string answer = "answer-" + std::to_string(i) + ".";
      s.push(text_reply({answer}));
      tmux.type("hi " + std::to_string(i));
      tmux.keys({"Enter"});
      CO_ASSERT_TRUE(co_await wait_for(tmux, answer));
    }
    const long rss_last = co_await settled();
    const long file_grown_kib = (file_size() - file_first) / 1024;
    CO_ASSERT_TRUE(rss_first > 0);
    CO_ASSERT_TRUE(file_grown_kib > 100);
    // The allocator's caches still vary by a megabyte or two from run to run (up to about 2.6 MiB seen for
    // 185 KiB of file); an allocator that keeps what each round freed grows by 4.5 MiB and more.
    EXPECT_LE(rss_last - rss_first, 14 * file_grown_kib + 1024)
        << "private resident size " << rss_first << " KiB after turn " << kFirst << ", " << rss_last
        << " KiB after turn " << kLast << "; the conversation file grew " << file_grown_kib << " KiB";
    tmux.keys({"C-d"});
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
