// A process that a command leaves holding its output does not hold the call, on every road that runs an
// agent's shell command: `tarnwick exec`, the line chat in a real terminal (tmux) and the daemon. The first
// call starts `python3 -m http.server` in the background without a redirect, as models start a dev server; it
// returns once its command has ended (after the short wait for its output), naming the server's pid. The
// second call fetches a file from the server, which still runs, and returns as quickly. The owner's end stops
// the server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"
#include "support/tmux.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace left_over_output {
namespace {

using namespace testsupport::e2e;
using Clock = std::chrono::steady_clock;

// The bound of each call: a hung run's. The first call takes the 2 s wait for the output its server holds,
// and the server's start; the second one a fetch. A call held by the server would wait for its command's
// time-out (ten minutes), far past the bound; a fetch that waited for output too would end with the line
// that names what holds it, which the tests look for.
constexpr int kServerCallMs = testsupport::kLoadedMachineBoundMs;
constexpr int kFetchCallMs = testsupport::kLoadedMachineBoundMs;
// How long the server may take to go once its owner has ended (the bounded stop's SIGTERM ends it at once):
// a hung run's bound.
constexpr int kServerGoneMs = testsupport::kLoadedMachineBoundMs;

constexpr const char* kServed = "served-by-the-left-over";

// The model's first command: a server in the background, its output on the call's pipes.
std::string server_command(int port) {
  return "python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 &";
}
std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/probe.txt"; }

// The model's second command: a fetch from the server, tried again until the server listens (its first
// call returns after the short wait for output, which a slow machine's python may not have started within),
// for at most a hung run's bound.
std::string fetch_command(int port) {
  return "for i in $(seq 900); do curl -sf --max-time 5 " + url(port) + " && break; sleep 0.1; done";
}

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The pid that the line of a call whose output a left-over holds names in `text`: 0 when the line names
// none, -1 when there is no such line.
int named_holder(const std::string& text) {
  static const std::regex line(R"(a process it started( \(pid ([0-9]+)\))? still holds its output)");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return -1;
  return m[2].matched ? std::stoi(m[2].str()) : 0;
}

bool serves(int port) {
  try {
    testsupport::RawConnection probe(port, 2000);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The server is gone (its process, where known, and its port) within kServerGoneMs.
Task<void> expect_the_server_gone(int pid, int port) {
  bool gone = false;
  for (int waited = 0; waited < kServerGoneMs && !gone; waited += 100) {
    gone = (pid <= 0 || !testsupport::process_runs(pid)) &&
           !co_await platform::run_blocking([port] { return serves(port); });
    if (!gone) co_await platform::sleep_ms(100);
  }
  EXPECT_TRUE(gone) << "the server " << pid << " outlived its owner";
}

// ---- the model's roads ----

enum class Road { Exec, LineChat };

void PrintTo(Road road, std::ostream* os) { *os << (road == Road::Exec ? "Exec" : "LineChat"); }

// Runs `argv` off the event loop, as the owner of the calls, and keeps its result.
Task<void> run_owner(std::vector<std::string> argv, RunOptions options, std::optional<RunResult>* result) {
  *result = co_await platform::run_blocking(
      [argv = std::move(argv), options = std::move(options)] { return testsupport::run(argv, options); });
}

// Waits up to `ms` for the model's `count`-th request; the moment it came, none when it did not.
Task<std::optional<Clock::time_point>> request_within(FakeHttpServer& model, std::size_t count, int ms) {
  try {
    co_await platform::with_timeout_void(ms,
                                         [&]() -> Task<void> { co_await model.wait_for_requests(count); });
  } catch (const platform::TimeoutError&) {
    co_return std::nullopt;
  }
  co_return Clock::now();
}

class LeftOverOutput : public ::testing::TestWithParam<Road> {
 protected:
  TempDir home, ws;
};

TEST_P(LeftOverOutput, TheServerACommandLeftDoesNotHoldTheCallAndEndsWithItsOwner) {
  const Road road = GetParam();
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    testsupport::write_file(ws.file("probe.txt"), std::string(kServed) + "\n");
    testsupport::write_file(ws.file("prompt.txt"), "Start the server and fetch from it");
    const int port = testsupport::free_port();
    EXPECT_NE(port, 0);
    model.push(
        testsupport::tool_call_reply("execute_command", json::object{{"command", server_command(port)}}));
    model.push(
        testsupport::tool_call_reply("execute_command", json::object{{"command", fetch_command(port)}}));
    // The last answer waits until the test has looked at the server, which the owner's end stops.
    bool looked = false;
    FakeReply last = testsupport::text_reply("The server answered.");
    last.hold_until = [&looked] { return looked; };
    model.push(std::move(last));

    std::optional<RunResult> exec;
    std::optional<testsupport::TmuxSession> chat;
    platform::TaskGroup owner;
    RunOptions options = testsupport::home_options(home.path(), ws.path());
    const std::string bin = testsupport::tarnwick_bin();
    if (road == Road::Exec) {
      owner.spawn(
          run_owner({bin, "exec", "--model", "fake/m", "--prompt-file", "prompt.txt"}, options, &exec));
    } else {
      chat.emplace("cd " + ws.path() + " && exec env -u CI -u OPENAI_API_KEY -u OPENROUTER_API_KEY " + bin +
                       " -m fake/m -p go",
                   home.path(), 100, 30);
    }

    const auto asked = co_await request_within(model, 1, testsupport::kLoadedMachineBoundMs);
    const auto first = asked ? co_await request_within(model, 2, kServerCallMs) : std::nullopt;
    const auto second = first ? co_await request_within(model, 3, kFetchCallMs) : std::nullopt;
    EXPECT_TRUE(asked) << (chat ? chat->capture() : "");
    EXPECT_TRUE(first) << "the server's call did not return within " << kServerCallMs << " ms";
    EXPECT_TRUE(second) << "the fetch did not return within " << kFetchCallMs << " ms";
    int holder = -1;
    if (second) {
      const auto& requests = model.requests();
      const std::string& server_result = requests[1].body;
      holder = named_holder(server_result);
      EXPECT_GT(holder, 0) << server_result;
      if (holder > 0)
        EXPECT_NE(testsupport::proc_file(holder, "cmdline").find("http.server"), std::string::npos)
            << "pid " << holder << " is not the server";
      EXPECT_NE(requests[2].body.find(kServed), std::string::npos) << requests[2].body;
      // The fetch's result did not wait for output either: the conversation names a holder once, the
      // server's call.
      const std::string& fetch_asked = requests[2].body;
      const std::string held = "still holds its output";
      EXPECT_EQ(fetch_asked.find(held, fetch_asked.find(held) + held.size()), std::string::npos)
          << requests[2].body;
      EXPECT_LT(ms_between(*asked, *first), kServerCallMs);
      EXPECT_LT(ms_between(*first, *second), kFetchCallMs);
    }
    looked = true;
    // The owner ends: exec by itself after its last answer, the chat at Ctrl-D on its empty line.
    if (chat) {
      auto& screen = *chat;
      EXPECT_TRUE(co_await platform::run_blocking([&screen] {
        return screen.wait_for("The server answered.");
      })) << chat->capture();
      chat->keys({"C-d"});
    }
    co_await owner.wait();
    if (exec) EXPECT_EQ(exec->status, 0) << exec->err;
    co_await expect_the_server_gone(holder, port);
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, LeftOverOutput, ::testing::Values(Road::Exec, Road::LineChat),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// ---- the daemon ----

class LeftOverOutputDaemon : public testsupport::ScrivelDaemon {
 protected:
  void SetUp() override { start_in_empty_book(); }

  // One shell call of session s1 through the daemon's tool endpoint: its output, and how long it took.
  std::pair<std::string, std::int64_t> shell(const std::string& command) const {
    const json::object body{{"protocol", "scrivel.v1"}, {"session_id", "s1"},
                            {"book_root", book()},      {"command_id", "c1"},
                            {"tool", "shell"},          {"arguments", json::object{{"cmd", command}}}};
    const auto started = Clock::now();
    const std::string answer = post("/v1/code/sessions/s1/tool-exec", json::write(body));
    const auto took = ms_between(started, Clock::now());
    EXPECT_EQ(status_of(answer), "202") << answer;
    if (status_of(answer) != "202") return {answer, took};
    return {std::string(body_of(answer).at("result").at("output").as_string()), took};
  }
};

TEST_F(LeftOverOutputDaemon, TheServerACallLeftDoesNotHoldTheCallAndEndsWithTheDaemon) {
  testsupport::write_file(book() + "/probe.txt", std::string(kServed) + "\n");
  const int port = testsupport::free_port();
  ASSERT_NE(port, 0);
  const auto [started, server_ms] = shell(server_command(port));
  EXPECT_LT(server_ms, kServerCallMs) << started;
  const int holder = named_holder(started);
  EXPECT_GT(holder, 0) << started;
  if (holder > 0)
    EXPECT_NE(testsupport::proc_file(holder, "cmdline").find("http.server"), std::string::npos) << holder;
  // The daemon asks before it runs curl; python fetches as well, tried again until the server listens.
  const auto [fetched, fetch_ms] = shell(
      "python3 -c \"import time, urllib.request as u\n"
      "for _ in range(900):\n"
      "  try:\n"
      "    print(u.urlopen('" +
      url(port) +
      "', timeout=5).read().decode())\n"
      "    break\n"
      "  except OSError:\n"
      "    time.sleep(0.1)\"");
  EXPECT_LT(fetch_ms, kFetchCallMs);
  EXPECT_NE(fetched.find(kServed), std::string::npos) << fetched;
  EXPECT_EQ(named_holder(fetched), -1) << fetched;
  stop();
  platform::block_on(expect_the_server_gone(holder, port));
}

}  // namespace
}  // namespace left_over_output
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
