// The full-screen chat in a real terminal (tmux) against a loopback fake model provider: the frame's rows,
// a streamed reply, the slash commands, scrolling, a resize and the way out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "platform/json/value.hpp"
#include "support/fake_http.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

namespace {

using testsupport::FakeReply;
using testsupport::TmuxSession;

std::string chunk(const std::string& content, const char* finish = nullptr) {
  platform::json::object delta;
  if (!content.empty()) delta["content"] = content;
  platform::json::object choice{{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  platform::json::object c{
      {"id", "s"}, {"created", 1}, {"model", "m"}, {"choices", platform::json::array{choice}}};
  return "data: " + platform::json::write(c) + "\n\n";
}

// A streamed reply: the deltas `delay_ms` apart.
FakeReply streamed(const std::vector<std::string>& deltas, std::int64_t delay_ms) {
  std::vector<std::string> chunks;
  for (const auto& d : deltas) chunks.push_back(chunk(d));
  chunks.push_back(chunk("", "stop"));
  chunks.push_back("data: [DONE]\n\n");
  return FakeReply::sse(chunks, delay_ms);
}

// An answer that breaks off: its pieces in one write, then the stream ends without a finish reason or
// [DONE].
FakeReply broken_off(const std::vector<std::string>& deltas) {
  std::string bytes;
  for (const auto& d : deltas) bytes += chunk(d);
  return FakeReply::sse({bytes});
}

std::size_t copies_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  std::string line;
  while (std::getline(in, line)) rows.push_back(line);
  return rows;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The frame's layout: header on row 0, status and footer on the two rows above the input line.
void expect_layout(const std::string& screen, int rows) {
  std::vector<std::string> r = rows_of(screen);
  r.resize(static_cast<std::size_t>(rows));
  EXPECT_TRUE(starts_with(r[0], "tarnwick tui - code - agent ")) << screen;
  EXPECT_NE(r[0].find(" - session "), std::string::npos) << screen;
  EXPECT_TRUE(starts_with(r[rows - 3], "[idle] idle | connected") || starts_with(r[rows - 3], "[working]"))
      << screen;
  EXPECT_TRUE(starts_with(r[rows - 2], "code | agent ")) << screen;
  EXPECT_TRUE(starts_with(r[rows - 1], ">")) << screen;
}

platform::Task<bool> wait_for(const TmuxSession& t, std::string text,
                              int timeout_ms = testsupport::kLoadedMachineBoundMs) {
  co_return co_await platform::run_blocking([&t, text, timeout_ms] { return t.wait_for(text, timeout_ms); });
}

platform::Task<std::string> capture(const TmuxSession& t) {
  co_return co_await platform::run_blocking([&t] { return t.capture(); });
}

TEST(TuiChat, StreamsCommandsScrollsResizesAndRestores) {
  testsupport::TempDir home, ws;
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> platform::Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("P", server.url() + "/v1"));
    server.push(streamed({"Hello", " from", " the fake", " provider"}, 400));
    std::string command = "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                          testsupport::tarnwick_bin() + " tui -m P/m --log-file " + ws.path() +
                          "/tui.jsonl; echo \"exit status $?\"; sleep 60";
    TmuxSession tmux(command, home.path(), 100, 30);

    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
    expect_layout(co_await capture(tmux), 30);

    // A request: the reply shows while it streams, then complete.
    co_await platform::run_blocking([&] { tmux.type("hi there"); });
    EXPECT_TRUE(co_await wait_for(tmux, "> hi there"));
    co_await platform::run_blocking([&] { tmux.keys({"Enter"}); });
    EXPECT_TRUE(co_await wait_for(tmux, " You\n")) << co_await capture(tmux);
    EXPECT_TRUE(co_await wait_for(tmux, "Assistant (streaming...)")) << co_await capture(tmux);
    std::string mid = co_await capture(tmux);
    EXPECT_TRUE(co_await wait_for(tmux, "Hello from the fake provider")) << co_await capture(tmux);
    EXPECT_EQ(mid.find("Hello from the fake provider"), std::string::npos) << mid;
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected"));
    std::string done = co_await capture(tmux);
    EXPECT_EQ(done.find("(streaming...)"), std::string::npos) << done;
    EXPECT_NE(done.find("  hi there"), std::string::npos) << done;
    expect_layout(done, 30);
    auto request = co_await server.wait_for_requests(1);
    EXPECT_NE(request.body.find("hi there"), std::string::npos);

    // Slash commands.
    co_await platform::run_blocking([&] {
      tmux.type("/help");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, "System: Available commands:")) << co_await capture(tmux);
    std::string help = co_await capture(tmux);
    for (const char* line : {"/clear - Clear chat history", "/help - Show this help message",
                             "/model - Show current model and agent mode", "/exit - Exit the application",
                             "Start modes: tarnwick tui --agent code | --agent general"})
      EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
    co_await platform::run_blocking([&] {
      tmux.type("/model extra words");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, "System: Current model: P/m")) << co_await capture(tmux);
    EXPECT_TRUE(co_await wait_for(tmux, "Agent mode: code"));
    co_await platform::run_blocking([&] {
      tmux.type("/Help");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, "Unknown command: /Help")) << co_await capture(tmux);

    // Scrolling: the log is taller than the chat area; PageUp shows its top, PageDown the bottom again.
    for (int i = 0; i < 3; ++i)
      co_await platform::run_blocking([&] {
        tmux.type("/help");
        tmux.keys({"Enter"});
      });
    co_await platform::sleep_ms(300);
    std::string bottom = co_await capture(tmux);
    EXPECT_EQ(bottom.find(" You\n"), std::string::npos) << bottom;
    co_await platform::run_blocking([&] { tmux.keys({"PageUp", "PageUp", "PageUp"}); });
    EXPECT_TRUE(co_await wait_for(tmux, " You\n")) << co_await capture(tmux);
    expect_layout(co_await capture(tmux), 30);
    co_await platform::run_blocking([&] { tmux.keys({"PageDown", "PageDown", "PageDown", "PageDown"}); });
    co_await platform::sleep_ms(300);
    EXPECT_EQ((co_await capture(tmux)).find(" You\n"), std::string::npos);

    // A resize lays the frame out again for the new size.
    co_await platform::run_blocking([&] { tmux.resize(80, 20); });
    co_await platform::sleep_ms(500);
    expect_layout(co_await capture(tmux), 20);

    // /clear empties the chat area; Ctrl-C leaves the full screen and ends the command normally.
    co_await platform::run_blocking([&] {
      tmux.type("/clear");
      tmux.keys({"Enter"});
    });
    co_await platform::sleep_ms(300);
    EXPECT_EQ((co_await capture(tmux)).find("System:"), std::string::npos);
    co_await platform::run_blocking([&] { tmux.keys({"C-c"}); });
    EXPECT_TRUE(co_await wait_for(tmux, "exit status 0")) << co_await capture(tmux);
    std::string after = co_await capture(tmux);
    EXPECT_EQ(after.find("tarnwick tui -"), std::string::npos) << after;
  });
}

// The general agent: a failed run is reported inside the chat log with the frame intact; /exit leaves the
// full screen and the terminal's attributes are as they were before.
TEST(TuiChat, GeneralAgentErrorsStayInTheFrameAndExitRestores) {
  testsupport::TempDir home, ws;
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> platform::Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("P", server.url() + "/v1"));
    server.set_default(FakeReply::text(400, R"({"error":{"message":"bad request"}})"));
    std::string command = "cd " + ws.path() + " && stty -g > before && env -u CI -u OPENAI_API_KEY " +
                          testsupport::tarnwick_bin() +
                          " tui --agent general -m P/m; echo \"exit status $?\"; stty -g > after; sleep 60";
    TmuxSession tmux(command, home.path(), 90, 24);
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
    std::string first = co_await capture(tmux);
    EXPECT_TRUE(starts_with(first, "tarnwick tui - general - agent ")) << first;
    co_await platform::run_blocking([&] {
      tmux.type("hello");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, "System: Error: ")) << co_await capture(tmux);
    std::vector<std::string> rows = rows_of(co_await capture(tmux));
    rows.resize(24);
    EXPECT_TRUE(starts_with(rows[0], "tarnwick tui - general - agent ")) << rows[0];
    EXPECT_TRUE(starts_with(rows[22], "general | agent ")) << rows[22];
    EXPECT_TRUE(starts_with(rows[23], ">")) << rows[23];
    co_await platform::run_blocking([&] {
      tmux.type("/model");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, "Agent mode: general")) << co_await capture(tmux);
    co_await platform::run_blocking([&] {
      tmux.type("/exit");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, "exit status 0")) << co_await capture(tmux);
    co_await platform::sleep_ms(200);
    EXPECT_EQ(testsupport::read_file(ws.file("after")), testsupport::read_file(ws.file("before")));
  });
}

// A stream that breaks off mid-answer is tried again: the status line says so while the retry waits, and
// each attempt's reply replaces the partial one before it, so the answer is shown once. A stream that
// always breaks off leaves at most one partial answer, then the error. The second and third attempts are
// held unanswered until the test has looked at the notice before them, which stays while they are held.
// The fake server's body runs while with_fake_server keeps the server and this test's locals alive.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
TEST(TuiChat, ARetriedStreamIsShownOnceAndItsRetryInTheStatusLine) {
  const struct {
    const char* name;
    int drops;
    bool answers;
  } cases[] = {{"breaks off twice, then answers", 2, true}, {"always breaks off", 6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home, ws;
    std::atomic<bool> second_goes{false}, third_goes{false};
    support::with_fake_server([&](testsupport::FakeHttpServer& server) -> platform::Task<void> {
      support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                          testsupport::models_config_json("P", server.url() + "/v1"));
      std::vector<FakeReply> attempts;
      for (int i = 0; i < c.drops; ++i) attempts.push_back(broken_off({"The answer", " begins"}));
      if (c.answers) attempts.push_back(streamed({"The answer", " begins", " and ends here."}, 50));
      attempts[1].hold_until = [&second_goes] { return second_goes.load(); };
      attempts[2].hold_until = [&third_goes] { return third_goes.load(); };
      for (auto& attempt : attempts) server.push(std::move(attempt));
      std::string command = "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                            testsupport::tarnwick_bin() + " tui -m P/m; echo \"exit status $?\"; sleep 60";
      TmuxSession tmux(command, home.path(), 200, 30);
      EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
      co_await platform::run_blocking([&] {
        tmux.type("a question");
        tmux.keys({"Enter"});
      });
      // The status line: "[working] the model server 127.0.0.1:<port> <what failed>; trying again in ...".
      const std::string retrying =
          "[working] the model server 127.0.0.1:" + std::to_string(server.port()) + " ";
      auto says_retry = [&retrying](const std::string& screen, const std::string& wait) {
        for (const std::string& row : rows_of(screen))
          if (starts_with(row, retrying) && row.ends_with("; trying again in " + wait + " | connected"))
            return true;
        return false;
      };
      EXPECT_TRUE(co_await wait_for(tmux, "; trying again in 1 s (2 of 6) | connected"))
          << co_await capture(tmux);
      second_goes = true;
      EXPECT_TRUE(co_await wait_for(tmux, "; trying again in 2 s (3 of 6) | connected"))
          << co_await capture(tmux);
      // After the 2 s wait, while the third attempt is held, it is still said: nothing of the failed attempt
      // came after it.
      (void)co_await server.wait_for_requests(3);
      std::string waiting = co_await capture(tmux);
      third_goes = true;
      EXPECT_TRUE(says_retry(waiting, "2 s (3 of 6)")) << waiting;
      EXPECT_LE(copies_in(waiting, "The answer begins"), 1u) << waiting;
      if (c.answers) {
        EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
        std::string done = co_await capture(tmux);
        EXPECT_EQ(copies_in(done, "The answer begins"), 1u) << done;
        EXPECT_NE(done.find("The answer begins and ends here."), std::string::npos) << done;
        EXPECT_EQ(done.find("System: Error"), std::string::npos) << done;
      } else {
        // The retries' waits after the third attempt take 4 + 8 + 16 s before the error is said.
        EXPECT_TRUE(co_await wait_for(tmux, "System: Error: ", 28000 + testsupport::kLoadedMachineBoundMs))
            << co_await capture(tmux);
        std::string failed = co_await capture(tmux);
        EXPECT_LE(copies_in(failed, "The answer begins"), 1u) << failed;
        EXPECT_NE(failed.find("System: Error: Model stream ended before [DONE] or a finish reason"),
                  std::string::npos)
            << failed;
        EXPECT_NE(failed.find("[idle] failed: "), std::string::npos) << failed;
      }
      EXPECT_EQ(server.requests().size(), 3u + (c.answers ? 0u : 3u));
      co_await platform::run_blocking([&] { tmux.keys({"C-c"}); });
      EXPECT_TRUE(co_await wait_for(tmux, "exit status 0")) << co_await capture(tmux);
    });
  }
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

// The process id of the pane's shell's child (the tarnwick process).
std::string child_of_pane(const TmuxSession& t) {
  std::string tty = t.pane_tty();
  auto r = testsupport::run({"ps", "-o", "pid=,comm=", "-t", tty});
  std::istringstream in(r.out);
  std::string pid, comm;
  while (in >> pid >> comm)
    if (comm == "tarnwick") return pid;
  return "";
}

// SIGTERM while a reply is still streaming: the full screen is left at once and the terminal's attributes
// are restored; the command ends.
TEST(TuiChat, TerminateLeavesTheScreenAndRestoresTheTerminal) {
  testsupport::TempDir home, ws;
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> platform::Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("P", server.url() + "/v1"));
    server.push(streamed({"one", " two", " three", " four"}, 700));
    std::string command = "cd " + ws.path() + " && stty -g > before && env -u CI " +
                          testsupport::tarnwick_bin() +
                          " tui -m P/m; echo \"exit status $?\"; stty -g > after; sleep 60";
    TmuxSession tmux(command, home.path(), 90, 24);
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
    co_await platform::run_blocking([&] {
      tmux.type("go");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, "(streaming...)")) << co_await capture(tmux);
    std::string pid = co_await platform::run_blocking([&] { return child_of_pane(tmux); });
    EXPECT_FALSE(pid.empty());
    if (!pid.empty()) testsupport::run({"kill", "-TERM", pid});
    co_await platform::sleep_ms(400);
    std::string left = co_await capture(tmux);
    EXPECT_EQ(left.find("tarnwick tui -"), std::string::npos) << left;
    EXPECT_TRUE(co_await wait_for(tmux, "exit status ")) << co_await capture(tmux);
    co_await platform::sleep_ms(200);
    EXPECT_EQ(testsupport::read_file(ws.file("after")), testsupport::read_file(ws.file("before")));
  });
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ctrl-C while a reply streams slowly (a delta every 500 ms for 40 s): the turn's request is cancelled at
// once, so the provider sees its connection closed, and the command ends soon after, long before the stream
// would have.
TEST(TuiChat, CtrlCDuringAStreamClosesTheRequestAndEnds) {
  testsupport::TempDir home, ws;
  std::atomic<std::int64_t> closed_at{0};
  std::atomic<int> requests{0};
  testsupport::RawServer provider([&](const std::string&, int fd) {
    ++requests;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    if (!testsupport::RawServer::write_all(fd, head)) return;
    for (int i = 0; i < 80; ++i) {
      if (!testsupport::RawServer::write_all(fd, chunk("piece" + std::to_string(i) + " "))) break;
      // Waits 500 ms for the client to go away; what it still sends of its request is read and dropped.
      std::int64_t until = steady_ms() + 500;
      bool gone = false;
      while (!gone && steady_ms() < until) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, static_cast<int>(until - steady_ms())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) gone = true;
      }
      if (gone) break;
    }
    closed_at = steady_ms();
  });
  support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                      testsupport::models_config_json("P", provider.url() + "/v1"));
  std::string command = "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                        testsupport::tarnwick_bin() + " tui -m P/m; echo \"exit status $?\"; sleep 60";
  TmuxSession tmux(command, home.path(), 100, 30);
  ASSERT_TRUE(tmux.wait_for("[idle] idle | connected")) << tmux.capture();
  tmux.type("go slowly");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for("piece1")) << tmux.capture();
  std::int64_t pressed = steady_ms();
  tmux.keys({"C-c"});
  // The end and the closed stream are waited for with the loaded machine's bound; the 8 s they are held to
  // is the product's "at once" against the 40 s the stream would go on.
  EXPECT_TRUE(tmux.wait_for("exit status 0")) << tmux.capture();
  std::int64_t ended = steady_ms();
  EXPECT_LT(ended - pressed, 8000);
  EXPECT_TRUE(
      testsupport::wait_until([&] { return closed_at != 0; }, testsupport::kLoadedMachineBoundMs, 20));
  EXPECT_NE(closed_at.load(), 0);
  EXPECT_LT(closed_at - pressed, 8000);
  EXPECT_EQ(requests.load(), 1);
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

// Home and End in every form terminals send, two forms a round, and as tmux sends its own Home and End keys:
// "abc def", Home, "H", End, "E" edits the input line.
// The fake server's body runs while with_fake_server keeps the server and this test's locals alive.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
TEST(TuiChat, HomeAndEndInEveryFormTerminalsSend) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> rounds[] = {
      {hex_keys("\x1b[1~"), hex_keys("\x1b[4~")},
      {hex_keys("\x1b[7~"), hex_keys("\x1b[8~")},
      {hex_keys("\x1b[H"), hex_keys("\x1b[F")},
      {hex_keys("\x1bOH"), hex_keys("\x1bOF")},
      {{"Home"}, {"End"}}};
  testsupport::TempDir home, ws;
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> platform::Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("P", server.url() + "/v1"));
    std::string command = "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                          testsupport::tarnwick_bin() + " tui -m P/m; echo \"exit status $?\"; sleep 60";
    TmuxSession tmux(command, home.path(), 100, 30);
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
    for (const auto& [home_key, end_key] : rounds) {
      SCOPED_TRACE(testing::PrintToString(home_key) + " " + testing::PrintToString(end_key));
      co_await platform::run_blocking([&] {
        tmux.type("abc def");
        tmux.keys(home_key);
        tmux.type("H");
        tmux.keys(end_key);
        tmux.type("E");
      });
      EXPECT_TRUE(co_await wait_for(tmux, "> Habc defE\n")) << co_await capture(tmux);
      co_await platform::run_blocking([&] { tmux.keys({"C-u"}); });
      EXPECT_TRUE(co_await wait_for(tmux, ">\n")) << co_await capture(tmux);
    }
    co_await platform::run_blocking([&] { tmux.keys({"C-c"}); });
    EXPECT_TRUE(co_await wait_for(tmux, "exit status 0")) << co_await capture(tmux);
  });
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

// The fake server's body runs while with_fake_server keeps the server and this test's locals alive.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
// An answer line of thirty family emoji (each a sequence of four people joined by U+200D, two columns) and a
// closing word, on an 80-column pane: the line fits its 78 columns, so it is shown whole, its closing word
// too, on one row.
TEST(TuiChat, AnAnswerLineOfJoinedEmojiIsShownWhole) {
  testsupport::TempDir home, ws;
  std::string families;
  for (int i = 0; i < 30; ++i) families += "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  support::with_fake_server([&](testsupport::FakeHttpServer& server) -> platform::Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("P", server.url() + "/v1"));
    server.push(streamed({families + " tail-word-kept\nlast line of the answer"}, 0));
    std::string command = "cd " + ws.path() + " && env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                          testsupport::tarnwick_bin() + " tui -m P/m; echo \"exit status $?\"; sleep 60";
    TmuxSession tmux(command, home.path(), 80, 24);
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
    co_await platform::run_blocking([&] {
      tmux.type("families");
      tmux.keys({"Enter"});
    });
    EXPECT_TRUE(co_await wait_for(tmux, " last line of the answer\n")) << co_await capture(tmux);
    EXPECT_TRUE(co_await wait_for(tmux, "[idle] idle | connected")) << co_await capture(tmux);
    const std::string screen = co_await capture(tmux);
    bool whole = false;
    for (const std::string& row : rows_of(screen))
      whole = whole || (row.ends_with(" tail-word-kept") && copies_in(row, "\U0001F468") == 30);
    EXPECT_TRUE(whole) << screen;
    co_await platform::run_blocking([&] { tmux.keys({"C-c"}); });
    EXPECT_TRUE(co_await wait_for(tmux, "exit status 0")) << co_await capture(tmux);
  });
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

TEST(TuiChat, NoModelEndsBeforeTheFullScreen) {
  testsupport::TempDir home, ws;
  // Without a model the command says so and ends before the full screen.
  testsupport::RunOptions opts;
  opts.env["HOME"] = home.path();
  opts.env["CI"] = std::nullopt;
  opts.env["OPENAI_API_KEY"] = std::nullopt;
  opts.env["OPENROUTER_API_KEY"] = std::nullopt;
  opts.cwd = ws.path();
  auto r = testsupport::run_tarnwick({"tui", "-m", "P/none"}, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("No model available; please configure a model first.\n"), std::string::npos) << r.out;

  // With a model but without a terminal (a new session has none), the command says so and ends normally.
  support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                      testsupport::models_config_json("P", "http://127.0.0.1:9/v1"));
  r = testsupport::run({"setsid", "-w", testsupport::tarnwick_bin(), "tui", "-m", "P/m"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed to initialize TUI: "), std::string::npos) << r.out;
}

}  // namespace
