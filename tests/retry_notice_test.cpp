// A model server that refuses every connection costs about half a minute of retries before the call fails.
// Each front end says so at the first failed attempt and at each one after it: `tarnwick exec` on its
// standard error, the line chat on the terminal, the full-screen chat in its status line, a gateway agent run
// in the gateway's log under the run's id. Ctrl-C during a wait still ends at once. The terminals are tmux
// panes; nothing listens on 127.0.0.1:9, so every attempt is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/testing.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using testsupport::kLoadedMachineBoundMs;
using testsupport::TmuxSession;

const std::string kDown = "http://127.0.0.1:9/v1";
const std::string kNotice = "the model server 127.0.0.1:9 refused the connection; trying again in ";

std::string notice(int wait_s, int next) {
  return kNotice + std::to_string(wait_s) + " s (" + std::to_string(next) + " of 6)";
}

std::size_t notices_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Milliseconds until `pred` holds (polled every 50 ms), or -1 after `limit_ms`.
template <class Pred>
long ms_until(Pred pred, int limit_ms) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    if (pred()) return ms;
    if (ms > limit_ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class RetryNotice : public ::testing::Test {
 protected:
  TempDir home, ws;
  void SetUp() override {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("F", kDown));
  }
  // `args` of tarnwick in a tmux pane in the project, CI and the test's provider keys cleared. The shell
  // survives the Ctrl-C that ends the program (its trap runs a command, so the program keeps the default
  // action) and prints the program's status.
  std::string script(const std::string& args) const {
    return "cd " + ws.path() + " && trap true INT; env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
           testsupport::tarnwick_bin() + " " + args + "; echo \"exited $?\"; sleep 600";
  }
};

// The retries' waits are 1, 2, 4, 8 and 16 s. A test presses Ctrl-C in the last one: a wait that
// Ctrl-C did not end would last 16 s, far past the bound a loaded machine needs to stop at once.
constexpr long kCtrlCEndsWithinMs = 10000;

// The notices of every wait up to the last, a line each.
std::string every_retry_notice() {
  return notice(1, 2) + "\n" + notice(2, 3) + "\n" + notice(4, 4) + "\n" + notice(8, 5) + "\n" +
         notice(16, 6) + "\n";
}

// exec: a line per retry on the standard error, none on the standard output; Ctrl-C in the 16 s wait ends
// it at once with the interrupt's status.
TEST_F(RetryNotice, ExecSaysEachRetryOnItsStandardErrorAndCtrlCEndsTheWait) {
  support::write_file(ws.file("p.txt"), "hello");
  TmuxSession tmux(script("exec --prompt-file p.txt -m F/m --log-file run.jsonl 2> err.txt"), home.path(),
                   100, 30);
  const std::string err = ws.file("err.txt");
  auto err_holds = [&](const std::string& text) {
    return testsupport::read_file(err).find(text) != std::string::npos;
  };
  // The first failed attempt is told at once, not after the retries: the last wait's notice, 15 s of
  // waits later, is not there yet.
  EXPECT_TRUE(testsupport::wait_until([&] { return err_holds(notice(1, 2)); }))
      << testsupport::read_file(err);
  EXPECT_FALSE(err_holds(notice(16, 6))) << testsupport::read_file(err);
  EXPECT_TRUE(testsupport::wait_until([&] { return err_holds(notice(16, 6)); }))
      << testsupport::read_file(err);
  EXPECT_EQ(testsupport::read_file(err).rfind(every_retry_notice(), 0), 0u) << testsupport::read_file(err);
  EXPECT_EQ(tmux.capture().find("the model server"), std::string::npos) << tmux.capture();

  tmux.keys({"C-c"});
  const long ended =
      ms_until([&] { return tmux.capture().find("exited ") != std::string::npos; }, kLoadedMachineBoundMs);
  EXPECT_NE(tmux.capture().find("exited 130"), std::string::npos) << tmux.capture();
  EXPECT_GE(ended, 0) << tmux.capture();
  EXPECT_LT(ended, kCtrlCEndsWithinMs) << tmux.capture();
}

// The line chat: the retries are said on the terminal while the turn waits; Ctrl-C ends the turn at once, so
// the next line starts a turn of its own, which is told of its own first retry.
TEST_F(RetryNotice, TheLineChatSaysEachRetryAndCtrlCEndsTheTurnAtOnce) {
  TmuxSession tmux(script("-m F/m"), home.path(), 100, 30);
  ASSERT_TRUE(tmux.wait_for("$")) << tmux.capture();
  tmux.type("hello");
  tmux.keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for(notice(1, 2))) << tmux.capture();
  EXPECT_EQ(tmux.capture().find(notice(16, 6)), std::string::npos) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for(notice(16, 6))) << tmux.capture();
  // Each on a line of its own, below the message.
  EXPECT_NE(tmux.capture().find("$ hello\n" + every_retry_notice()), std::string::npos) << tmux.capture();

  tmux.keys({"C-c"});
  tmux.type("again");
  tmux.keys({"Enter"});
  const long next =
      ms_until([&] { return notices_in(tmux.capture(), notice(1, 2)) == 2; }, kLoadedMachineBoundMs);
  EXPECT_GE(next, 0) << tmux.capture();
  EXPECT_LT(next, kCtrlCEndsWithinMs) << tmux.capture();
  tmux.keys({"C-c", "C-d"});
  EXPECT_TRUE(tmux.wait_for("exited 0")) << tmux.capture();
}

// The full-screen chat: the status line says the retry; Ctrl-C leaves the chat at once.
TEST_F(RetryNotice, TheFullScreenChatSaysEachRetryInItsStatusLineAndCtrlCLeavesAtOnce) {
  TmuxSession tmux(script("tui -m F/m"), home.path(), 110, 30);
  ASSERT_TRUE(tmux.wait_for("[idle] idle | connected")) << tmux.capture();
  tmux.type("hello");
  tmux.keys({"Enter"});
  EXPECT_TRUE(tmux.wait_for("[working] " + notice(1, 2))) << tmux.capture();
  EXPECT_TRUE(tmux.wait_for("[working] " + notice(16, 6))) << tmux.capture();
  tmux.keys({"C-c"});
  const long ended =
      ms_until([&] { return tmux.capture().find("exited 0") != std::string::npos; }, kLoadedMachineBoundMs);
  EXPECT_GE(ended, 0) << tmux.capture();
  EXPECT_LT(ended, kCtrlCEndsWithinMs) << tmux.capture();
}

// The full-screen chat at 80 columns, the first attempt's stream breaking off after a piece of the answer:
// the notice's count shows although the whole notice is wider than the terminal, and the partial answer
// shown first leaves the screen when the notice comes (the next attempt is held unanswered, so the wait
// lasts).
TEST_F(RetryNotice, TheFullScreenChatAt80ColumnsShowsTheCountAndDropsThePartialAnswer) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                        testsupport::models_config_json("F", model.url() + "/v1"));
    const std::string partial = "Half of an answer";
    // The piece of the answer, and 800 ms later a comment line, then the stream ends unfinished.
    model.push(FakeReply::sse(
        {testsupport::chat_chunk(json::object{{"content", partial}}), ": still here\n\n"}, 800));
    model.set_default(FakeReply::hang());
    TmuxSession tmux(script("tui -m F/m"), home.path(), 80, 30);
    auto screen_holds = [&](const std::string& text, int limit_ms) {
      return platform::run_blocking([&tmux, text, limit_ms] { return tmux.wait_for(text, limit_ms); });
    };
    CO_ASSERT_TRUE(co_await screen_holds("[idle] idle | connected", kLoadedMachineBoundMs));
    co_await platform::run_blocking([&tmux] {
      tmux.type("hello");
      tmux.keys({"Enter"});
    });
    CO_ASSERT_TRUE(co_await screen_holds(partial, kLoadedMachineBoundMs));
    CO_ASSERT_TRUE(co_await screen_holds("[working] the model server 127.0.0.1:", kLoadedMachineBoundMs));
    // The notice stays while the next attempt is held, so the wait takes the loaded machine's bound.
    EXPECT_TRUE(co_await screen_holds("trying again in 1 s (2 of 6)", kLoadedMachineBoundMs))
        << tmux.capture();
    (void)co_await model.wait_for_requests(2);
    const std::string waiting = tmux.capture();
    EXPECT_EQ(waiting.find(partial), std::string::npos) << waiting;
    co_await platform::run_blocking([&tmux] { tmux.keys({"C-c"}); });
    EXPECT_TRUE(co_await screen_holds("exited 0", kLoadedMachineBoundMs)) << tmux.capture();
  });
}

// An answer past the bound on what is read of a model's answer (48 MiB in all, here whole or one streamed
// line of 64 MiB) is refused, and that refusal is final, as a 4xx is: exec asks once, says why in its last
// line and ends with status 1, never waiting to ask again.
TEST_F(RetryNotice, AnAnswerPastTheBoundIsAskedForOnce) {
  const std::string past_bound(std::size_t{64} << 20, 'x');
  struct Case {
    const char* name;
    FakeReply reply;
  };
  FakeReply whole = FakeReply::text(200, R"({"choices":[{"message":{"content":")" + past_bound + R"("}}]})");
  whole.headers = {{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"a whole answer", whole},
      {"one streamed line", FakeReply::sse({testsupport::chat_chunk(json::object{{"content", past_bound}})})},
  };
  support::write_file(ws.file("p.txt"), "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      model.keep_bodies(false);
      model.set_default(c.reply);
      support::write_file(ws.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                          testsupport::models_config_json("F", model.url() + "/v1"));
      std::filesystem::remove(ws.file("run.jsonl"));
      const auto result = co_await platform::run_blocking([&] {
        return testsupport::run_tarnwick(
            {"exec", "--prompt-file", "p.txt", "-m", "F/m", "--log-file", "run.jsonl"},
            testsupport::home_options(home.path(), ws.path()));
      });
      EXPECT_EQ(result.status, 1) << result.err << result.out;
      EXPECT_EQ(model.requests().size(), 1u) << result.err;
      EXPECT_EQ(result.err.find("trying again"), std::string::npos) << result.err;
      EXPECT_NE((result.out + result.err)
                    .find(": it is larger than 50331648 bytes (48 MiB), the most of one answer"),
                std::string::npos)
          << result.err << result.out;
    });
  }
}

// A gateway agent run: a warning of the gateway's log per retry, naming the run; the run goes on waiting.
TEST_F(RetryNotice, AGatewayAgentRunLogsEachRetryUnderItsId) {
  platform::block_on([&]() -> Task<void> {
    support::write_file(home.path() + "/.ostrane/products/tarnwick/providers.json",
                        testsupport::fake_providers_json(kDown));
    auto gw = co_await platform::run_blocking([this] {
      return std::make_unique<GatewayProcess>(home.path(), ws.path(), std::vector<std::string>{}, SIGTERM);
    });
    CO_ASSERT_TRUE(gw->port() != 0);
    auto accepted = co_await testsupport::curl_coded_async(
        gw->url("/v1/agent"), {"-X", "POST", "-H", testsupport::gateway_bearer(home.path()), "--data-binary",
                               R"({"message":"hi","model":"fake/m","run_id":"r-down"})"});
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    auto logged = [&] {
      std::vector<json::object> records;
      std::istringstream in(gw->read_log());
      for (std::string line; std::getline(in, line);) {
        try {
          auto v = json::parse(line);
          if (v.is_object() && v.as_object().contains("run_id")) records.push_back(v.as_object());
        } catch (const std::exception&) {
          // ignored: the lines that are not JSON records
        }
      }
      return records;
    };
    // Within the 15 s of the waits before the last, so that the run still waits when the test looks.
    const long seen = co_await platform::run_blocking(
        [&] { return ms_until([&] { return logged().size() >= 2; }, 15000); });
    EXPECT_GE(seen, 0) << gw->read_log();
    auto records = logged();
    CO_ASSERT_TRUE(records.size() >= 2);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(records[i].at("level"), "Warn");
      EXPECT_EQ(records[i].at("msg"), "Model request failed; trying again");
      EXPECT_EQ(records[i].at("run_id"), "r-down");
      EXPECT_EQ(records[i].at("server"), "127.0.0.1:9");
      EXPECT_EQ(records[i].at("attempt"), static_cast<int>(i) + 2);
    }
    EXPECT_EQ(records[0].at("message"), notice(1, 2).c_str());
    EXPECT_EQ(records[1].at("message"), notice(2, 3).c_str());
    auto run = co_await testsupport::curl_coded_async(gw->url("/v1/runs/r-down"),
                                                      {"-H", testsupport::gateway_bearer(home.path())});
    EXPECT_EQ(run.doc().at("status"), "running") << run.body;
  }());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
