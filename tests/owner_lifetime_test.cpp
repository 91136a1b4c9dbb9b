// The agent's command dies with the front end that started it, on every road: `tarnwick exec`, the line chat
// and the full-screen chat in a real terminal (tmux), ended by Ctrl-C, SIGINT, SIGTERM, SIGHUP, SIGKILL or
// their terminal closing, and the gateway killed while an agent run's command runs. The loopback fake model
// asks for `execute_command` with a command that records its shell's pid, waits for the file `go` and would
// then write after.txt; every process of it carries a marker in its environment. Once the front end is gone,
// no process of the command runs, after.txt never appears once the test has written `go`, and a front end
// ended by a signal that its shell waited for exited with 128 + the signal's number.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/tmux.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace owner_lifetime {
namespace {

using namespace testsupport::e2e;
using testsupport::TmuxSession;

constexpr auto trimmed = testsupport::trim_end;

// How long the test looks for after.txt once it has written `go`, which the commands wait for before they
// would write it: a command still running writes it within a tenth of a second.
constexpr int kWatchPastMs = 2500;

// What a command runs until the test lets it go on: a wait for the file `go` of `dir`.
std::string wait_for_go(const std::string& dir) { return "until [ -e " + dir + "/go ]; do sleep 0.1; done"; }

// Lets the commands of `dir` go on, then looks for the after.txt a command still running would write.
Task<void> expect_no_after(std::string dir, std::string what) {
  testsupport::write_file(dir + "/go", "");
  for (int waited = 0; waited < kWatchPastMs && !fs::exists(dir + "/after.txt"); waited += 100)
    co_await platform::sleep_ms(100);
  EXPECT_FALSE(fs::exists(dir + "/after.txt")) << what;
}

// The pids of the running processes whose environment holds `entry` (NAME=value).
std::vector<std::string> processes_carrying(const std::string& entry) {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (auto* e = ::readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read gives "" (a plain ifstream would throw on its ESRCH).
    const std::string text = testsupport::proc_file(std::stoi(name), "environ");
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\0', at);
      if (end == std::string::npos) end = text.size();
      if (text.compare(at, end - at, entry) == 0) {
        out.push_back(name);
        break;
      }
      at = end + 1;
    }
  }
  ::closedir(proc);
  return out;
}

// Whether process `pid` still runs (a zombie does not).
bool runs(const std::string& pid) {
  int number = 0;
  const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
  return error == std::errc{} && end == pid.data() + pid.size() && testsupport::process_runs(number);
}

// The command the fake model asks for: its trap set, its shell's pid to pid.txt (so the pid says the trap is
// set), a wait for `go`, then after.txt; the marker is in the environment of everything the shell starts. A
// SIGTERM (the bounded stop's first step) ends it with term.txt written; a SIGKILL leaves none.
std::string tool_command(const std::string& dir, const std::string& mark) {
  return "export TW_OWNER_MARK=" + mark + "; trap 'echo term > " + dir +
         "/term.txt; exit 143' TERM; echo $$ > " + dir + "/pid.txt; " + wait_for_go(dir) +
         "; echo finished > " + dir + "/after.txt";
}

std::string new_mark() {
  static int counter = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

Task<bool> wait_for_file(std::string path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (fs::exists(path) && !testsupport::read_file(path).empty()) co_return true;
    co_await platform::sleep_ms(50);
  }
  co_return false;
}

// After the owner was ended: the command's shell and every marked process go within `within_ms`, and
// after.txt does not appear once they may go on.
Task<void> expect_the_command_gone(std::string dir, std::string mark, std::string shell_pid, int within_ms) {
  const std::string entry = "TW_OWNER_MARK=" + mark;
  bool gone = false;
  for (int waited = 0; waited < within_ms && !gone; waited += 100) {
    gone = !runs(shell_pid) && processes_carrying(entry).empty();
    if (!gone) co_await platform::sleep_ms(100);
  }
  EXPECT_TRUE(gone) << "the command's shell " << shell_pid << " or a marked process still runs";
  co_await expect_no_after(dir, "the command ran on after its owner ended");
  EXPECT_TRUE(processes_carrying(entry).empty());
}

// ---- the terminal front ends ----

enum class FrontEnd { Exec, LineChat, Tui };
// How the front end is ended: a key typed at its terminal, a signal sent to it, or its terminal closed.
enum class Way { CtrlC, Signal, CloseTerminal };

struct Case {
  const char* name;
  FrontEnd front;
  Way way;
  int signal;                 // for Way::Signal
  std::optional<int> status;  // what its shell saw; none where the shell goes with the terminal
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ExecCtrlC", FrontEnd::Exec, Way::CtrlC, 0, 130},
    {"ExecSigint", FrontEnd::Exec, Way::Signal, SIGINT, 130},
    {"ExecSigterm", FrontEnd::Exec, Way::Signal, SIGTERM, 143},
    {"ExecSighup", FrontEnd::Exec, Way::Signal, SIGHUP, 129},
    {"ExecSigkill", FrontEnd::Exec, Way::Signal, SIGKILL, 137},
    {"LineChatSigint", FrontEnd::LineChat, Way::Signal, SIGINT, 130},
    {"LineChatSigterm", FrontEnd::LineChat, Way::Signal, SIGTERM, 143},
    {"LineChatSighup", FrontEnd::LineChat, Way::Signal, SIGHUP, 129},
    {"LineChatSigkill", FrontEnd::LineChat, Way::Signal, SIGKILL, 137},
    {"LineChatTerminalCloses", FrontEnd::LineChat, Way::CloseTerminal, 0, std::nullopt},
    {"TuiSigint", FrontEnd::Tui, Way::Signal, SIGINT, 130},
    {"TuiSigterm", FrontEnd::Tui, Way::Signal, SIGTERM, 143},
    {"TuiSighup", FrontEnd::Tui, Way::Signal, SIGHUP, 129},
    {"TuiSigkill", FrontEnd::Tui, Way::Signal, SIGKILL, 137},
    {"TuiTerminalCloses", FrontEnd::Tui, Way::CloseTerminal, 0, std::nullopt},
};

// The front end in a pane: bash runs a script whose shell writes its pid to tw.pid before it becomes
// tarnwick, then writes the status it saw to status.txt. (bash, as a user's shell does, goes on after a
// child that Ctrl-C ended by an exit of its own, and ends with it when the signal ended it.)
std::string front_end_script(const TempDir& ws, FrontEnd front) {
  std::string args;
  if (front == FrontEnd::Exec) args = "exec --model fake/m --prompt-file prompt.txt --log-file run.jsonl";
  if (front == FrontEnd::LineChat) args = "-m fake/m -p go --log-file run.jsonl";
  if (front == FrontEnd::Tui) args = "tui -m fake/m -p go --log-file run.jsonl";
  // exec runs as under CI (CI=true), which prints the exit report at its end; the chats without.
  const std::string ci = front == FrontEnd::Exec ? "CI=true" : "-u CI";
  testsupport::write_file(ws.file("run.sh"),
                          "cd " + ws.path() +
                              "\nsh -c 'echo $$ > tw.pid; exec env -u OPENAI_API_KEY "
                              "-u OPENROUTER_API_KEY " +
                              ci + " " + testsupport::tarnwick_bin() + " " + args +
                              "'\necho $? > status.tmp\nmv status.tmp status.txt\nsleep 600\n");
  return "exec bash " + ws.file("run.sh");
}

class OwnerLifetime : public ::testing::TestWithParam<Case> {
 protected:
  TempDir home, ws;
  std::string script(FrontEnd front) const { return front_end_script(ws, front); }
};

TEST_P(OwnerLifetime, TheCommandEndsWithItsOwner) {
  const Case& c = GetParam();
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    const std::string mark = new_mark();
    model.push(testsupport::tool_call_reply("execute_command",
                                            json::object{{"command", tool_command(ws.path(), mark)}}));
    model.push(testsupport::text_reply("The command finished."));
    testsupport::write_file(ws.file("prompt.txt"), "Run the command");

    std::optional<TmuxSession> tmux;
    tmux.emplace(script(c.front), home.path(), 100, 30);
    const bool started = co_await wait_for_file(ws.file("pid.txt"), testsupport::kLoadedMachineBoundMs);
    EXPECT_TRUE(started) << tmux->capture();
    if (!started) co_return;
    const std::string shell_pid = trimmed(testsupport::read_file(ws.file("pid.txt")));
    const std::string owner = trimmed(testsupport::read_file(ws.file("tw.pid")));
    EXPECT_TRUE(runs(owner));
    // The command runs in the meantime.
    co_await platform::sleep_ms(500);
    EXPECT_TRUE(runs(shell_pid));

    switch (c.way) {
      case Way::CtrlC:
        tmux->keys({"C-c"});
        break;
      case Way::Signal:
        EXPECT_EQ(::kill(std::stoi(owner), c.signal), 0);
        break;
      case Way::CloseTerminal:
        tmux.reset();
        break;
    }
    co_await expect_the_command_gone(ws.path(), mark, shell_pid, testsupport::kLoadedMachineBoundMs);
    EXPECT_FALSE(runs(owner));
    if (c.status) {
      EXPECT_TRUE(co_await wait_for_file(ws.file("status.txt"), testsupport::kLoadedMachineBoundMs))
          << tmux->capture();
      if (fs::exists(ws.file("status.txt")))
        EXPECT_EQ(trimmed(testsupport::read_file(ws.file("status.txt"))), std::to_string(*c.status));
    }
    // A front end ended by a signal it could see (or its terminal closing) gave the command its bounded
    // stop, SIGTERM first.
    if (c.signal != SIGKILL) EXPECT_TRUE(fs::exists(ws.file("term.txt")));
    // A front end that ended the work itself says so in its log; exec's exit report is printed.
    if (c.signal != SIGKILL && c.way != Way::CloseTerminal) {
      if (c.front == FrontEnd::Exec) {
        const std::string screen = tmux->capture();
        EXPECT_NE(screen.find("\"exec\""), std::string::npos) << screen;
        EXPECT_NE(screen.find("] exited"), std::string::npos) << screen;
      }
      const std::string log = testsupport::read_file(ws.file("run.jsonl"));
      EXPECT_NE(log.find(c.front == FrontEnd::Exec ? "ExecEndedBySignal" : "ChatEndedBySignal"),
                std::string::npos)
          << log;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnerLifetime, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// ---- what a command leaves running ----

// The first call leaves a writer in the background and returns at once; the marker is in its environment.
std::string leaving_command(const std::string& dir, const std::string& mark) {
  return "export TW_OWNER_MARK=" + mark + "; (" + wait_for_go(dir) + "; echo finished > " + dir +
         "/after.txt) > /dev/null 2>&1 & echo $! > " + dir + "/left.txt; echo started";
}

// The second call finds the first one's writer still running (it is the owner's, while the owner lives)
// and keeps the owner busy.
std::string finding_command(const std::string& dir) {
  return "kill -0 $(cat " + dir + "/left.txt) && echo alive > " + dir + "/alive.txt; sleep 30";
}

// After the owner ended: the writer goes (by the bounded stop; a hung run's bound), and after.txt does not
// appear once it may go on.
Task<void> expect_the_left_over_gone(std::string dir, std::string mark) {
  const std::string left = trimmed(testsupport::read_file(dir + "/left.txt"));
  const std::string entry = "TW_OWNER_MARK=" + mark;
  bool gone = false;
  for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs && !gone; waited += 100) {
    gone = !runs(left) && processes_carrying(entry).empty();
    if (!gone) co_await platform::sleep_ms(100);
  }
  EXPECT_TRUE(gone) << "the writer " << left << " or a marked process still runs";
  co_await expect_no_after(dir, "what the command left ran on after its owner ended");
}

// How the owner ends once the first call has returned: by itself after its last answer, by a signal while
// its second call runs, or by its terminal closing then.
enum class End { ByItself, Signal, CloseTerminal };

struct LeftOverCase {
  const char* name;
  FrontEnd front;
  End end;
  int signal;                 // for End::Signal
  std::optional<int> status;  // what its shell saw; none where the shell goes with the terminal
};

void PrintTo(const LeftOverCase& c, std::ostream* os) { *os << c.name; }

const LeftOverCase kLeftOverCases[] = {
    {"ExecEnds", FrontEnd::Exec, End::ByItself, 0, 0},
    {"ExecSigint", FrontEnd::Exec, End::Signal, SIGINT, 130},
    {"ExecSigkill", FrontEnd::Exec, End::Signal, SIGKILL, 137},
    {"LineChatTerminalCloses", FrontEnd::LineChat, End::CloseTerminal, 0, std::nullopt},
    {"TuiTerminalCloses", FrontEnd::Tui, End::CloseTerminal, 0, std::nullopt},
};

class OwnerLifetimeLeftOver : public ::testing::TestWithParam<LeftOverCase> {
 protected:
  TempDir home, ws;
};

TEST_P(OwnerLifetimeLeftOver, WhatTheCommandLeftRunningEndsWithItsOwner) {
  const LeftOverCase& c = GetParam();
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    const std::string mark = new_mark();
    model.push(testsupport::tool_call_reply("execute_command",
                                            json::object{{"command", leaving_command(ws.path(), mark)}}));
    if (c.end != End::ByItself)
      model.push(testsupport::tool_call_reply("execute_command",
                                              json::object{{"command", finding_command(ws.path())}}));
    model.push(testsupport::text_reply("The command finished."));
    testsupport::write_file(ws.file("prompt.txt"), "Run the command");

    std::optional<TmuxSession> tmux;
    tmux.emplace(front_end_script(ws, c.front), home.path(), 100, 30);
    const bool left = co_await wait_for_file(ws.file("left.txt"), testsupport::kLoadedMachineBoundMs);
    EXPECT_TRUE(left) << tmux->capture();
    if (!left) co_return;
    const std::string owner = trimmed(testsupport::read_file(ws.file("tw.pid")));
    if (c.end == End::ByItself) {
      EXPECT_TRUE(co_await wait_for_file(ws.file("status.txt"), testsupport::kLoadedMachineBoundMs))
          << tmux->capture();
    } else {
      // The second call found the writer running: the call returned, the owner's work did not end.
      const bool found = co_await wait_for_file(ws.file("alive.txt"), testsupport::kLoadedMachineBoundMs);
      EXPECT_TRUE(found) << tmux->capture();
      if (!found) co_return;
      if (c.end == End::Signal) EXPECT_EQ(::kill(std::stoi(owner), c.signal), 0);
      if (c.end == End::CloseTerminal) tmux.reset();
    }
    co_await expect_the_left_over_gone(ws.path(), mark);
    EXPECT_FALSE(runs(owner));
    if (c.status) {
      EXPECT_TRUE(co_await wait_for_file(ws.file("status.txt"), testsupport::kLoadedMachineBoundMs))
          << tmux->capture();
      if (fs::exists(ws.file("status.txt")))
        EXPECT_EQ(trimmed(testsupport::read_file(ws.file("status.txt"))), std::to_string(*c.status));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, OwnerLifetimeLeftOver, ::testing::ValuesIn(kLeftOverCases),
                         [](const ::testing::TestParamInfo<LeftOverCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- the gateway ----

// An agent run of the gateway whose command runs when the gateway is ended by a signal, SIGKILL included:
// the command's whole tree goes with it.
class OwnerLifetimeGateway : public ::testing::TestWithParam<int> {};

TEST_P(OwnerLifetimeGateway, AnAgentRunsCommandDiesWithTheGateway) {
  const int signal = GetParam();
  TempDir home, cwd;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    support::write_file(home.path() + "/.ostrane/products/tarnwick/providers.json",
                        testsupport::fake_providers_json(model.url() + "/v1"));
    const std::string mark = new_mark();
    model.push(testsupport::tool_call_reply("execute_command",
                                            json::object{{"command", tool_command(cwd.path(), mark)}}));
    model.push(testsupport::text_reply("The command finished."));
    auto gw = co_await platform::run_blocking([&] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGKILL);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    if (gw->port() == 0) co_return;
    auto accepted = co_await testsupport::curl_coded_async(
        gw->url("/v1/agent"), {"-X", "POST", "-H", testsupport::gateway_bearer(home.path()), "--data-binary",
                               R"({"message":"run the command","model":"fake/m","run_id":"r1"})"});
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    const bool started = co_await wait_for_file(cwd.file("pid.txt"), testsupport::kLoadedMachineBoundMs);
    EXPECT_TRUE(started) << gw->read_log();
    if (!started) co_return;
    const std::string shell_pid = trimmed(testsupport::read_file(cwd.file("pid.txt")));
    co_await platform::sleep_ms(500);
    EXPECT_TRUE(runs(shell_pid));
    EXPECT_EQ(::kill(gw->pid(), signal), 0);
    co_await expect_the_command_gone(cwd.path(), mark, shell_pid, testsupport::kLoadedMachineBoundMs);
    EXPECT_EQ(
        co_await platform::run_blocking([&] { return gw->wait_exit(testsupport::kLoadedMachineBoundMs); }),
        128 + signal);
    // A gateway that saw the signal gave the command its bounded stop (SIGTERM first) and logged it.
    EXPECT_EQ(fs::exists(cwd.file("term.txt")), signal != SIGKILL);
    if (signal != SIGKILL)
      EXPECT_NE(gw->read_log().find("Received signal " + std::to_string(signal) + ", shutting down."),
                std::string::npos)
          << gw->read_log();
  });
}

INSTANTIATE_TEST_SUITE_P(Signals, OwnerLifetimeGateway, ::testing::Values(SIGKILL, SIGTERM, SIGHUP, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// What an agent run's command leaves running while the gateway runs is still the gateway's: a second call
// finds it, and it ends when the gateway is ended by SIGTERM.
TEST(OwnerLifetimeGatewayLeftOver, WhatACommandLeftRunningEndsWithTheGateway) {
  TempDir home, cwd;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    support::write_file(home.path() + "/.ostrane/products/tarnwick/providers.json",
                        testsupport::fake_providers_json(model.url() + "/v1"));
    const std::string mark = new_mark();
    model.push(testsupport::tool_call_reply("execute_command",
                                            json::object{{"command", leaving_command(cwd.path(), mark)}}));
    model.push(testsupport::tool_call_reply("execute_command",
                                            json::object{{"command", finding_command(cwd.path())}}));
    model.push(testsupport::text_reply("The command finished."));
    auto gw = co_await platform::run_blocking([&] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGKILL);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    if (gw->port() == 0) co_return;
    auto accepted = co_await testsupport::curl_coded_async(
        gw->url("/v1/agent"), {"-X", "POST", "-H", testsupport::gateway_bearer(home.path()), "--data-binary",
                               R"({"message":"run the command","model":"fake/m","run_id":"r1"})"});
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    const bool left = co_await wait_for_file(cwd.file("left.txt"), testsupport::kLoadedMachineBoundMs);
    const bool found =
        left && co_await wait_for_file(cwd.file("alive.txt"), testsupport::kLoadedMachineBoundMs);
    EXPECT_TRUE(found) << gw->read_log();
    if (!found) co_return;
    EXPECT_EQ(::kill(gw->pid(), SIGTERM), 0);
    co_await expect_the_left_over_gone(cwd.path(), mark);
    EXPECT_EQ(
        co_await platform::run_blocking([&] { return gw->wait_exit(testsupport::kLoadedMachineBoundMs); }),
        128 + SIGTERM);
  });
}

}  // namespace
}  // namespace owner_lifetime
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
