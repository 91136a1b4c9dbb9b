// The signals that end a front end from outside are watched in one place: a signal the process was started
// with ignored (`nohup`, `trap '' HUP`) stays ignored on every road, the daemon and the gateway, exec and
// the full-screen chat alike; and a signal the front end watches ends its work first, then the process with
// 128 + the signal's number. Each front end is started from a shell that ignores SIGHUP, is sent SIGHUP,
// must still run a second later, and is then ended by SIGTERM. That end is bounded in time even while a
// worker thread of the process is held for good in a system call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/testing.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/system_tools.hpp"
#include "support/tmux.hpp"
#include "trelmont/os/os.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace signal_watch {
namespace {

using namespace testsupport::e2e;

constexpr auto trimmed = testsupport::trim_end;

// The shell line that starts tarnwick with `args` with SIGHUP ignored, as `nohup` does.
std::string with_hangup_ignored(const std::string& args) {
  return "trap '' HUP; exec " + testsupport::tarnwick_bin() + " " + args;
}

testsupport::EnvChanges child_env(const std::string& home) {
  return {{"HOME", home},
          {"CI", std::nullopt},
          {"OPENAI_API_KEY", std::nullopt},
          {"OPENROUTER_API_KEY", std::nullopt},
          {"TARNWICK_GATEWAY_TOKEN", std::nullopt}};
}

enum class Road { Daemon, Gateway, Exec, Server };

struct Case {
  const char* name;
  Road road;
  // Where the front end says it is up (a regular expression before a number), or "" for the model's
  // first request.
  const char* ready;
  // A line of its log once SIGTERM came.
  const char* ended;
};

const Case kCases[] = {
    {"Daemon", Road::Daemon, "Starting HTTP server on port ", "Received signal 15, shutting down."},
    {"Gateway", Road::Gateway, "Gateway started on port ", "Received signal 15, shutting down."},
    {"Exec", Road::Exec, "", "ExecEndedBySignal"},
};

class SignalWatch : public ::testing::TestWithParam<Case> {
 protected:
  TempDir home, ws;

  std::string args(Road road) const {
    switch (road) {
      case Road::Daemon:
        return "daemon --port 0 --serve " + ws.path();
      case Road::Gateway:
        return "gateway start --port 0 --home " + home.path() + " --cwd " + ws.path();
      case Road::Exec:
        return "exec --model fake/m --prompt-file prompt.txt --log-file " + ws.file("run.jsonl");
      case Road::Server:
        return "server --serve " + ws.path();
    }
    return "";
  }
};

TEST_P(SignalWatch, AnIgnoredHangupStaysIgnoredAndSigtermEndsWith143) {
  const Case& c = GetParam();
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    // The model never answers: exec's turn is still running when the signals come.
    model.set_default(testsupport::FakeReply::hang());
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    testsupport::write_fake_providers(ws.path(), model.url() + "/v1");
    testsupport::write_file(ws.file("prompt.txt"), "hello");
    const std::string out = ws.file("out.txt");
    testsupport::Child child({"sh", "-c", with_hangup_ignored(args(c.road))}, child_env(home.path()),
                             ws.path(), out);
    if (*c.ready == '\0') {
      (void)co_await model.wait_for_requests(1);
    } else {
      const int port = co_await platform::run_blocking([&] { return child.wait_for_port(c.ready); });
      CO_ASSERT_TRUE(port != 0);
    }

    EXPECT_EQ(::kill(child.pid(), SIGHUP), 0);
    const auto after_hangup = co_await platform::run_blocking([&] { return child.wait(1000); });
    EXPECT_EQ(after_hangup, std::nullopt) << child.output();

    EXPECT_EQ(::kill(child.pid(), SIGTERM), 0);
    const auto status =
        co_await platform::run_blocking([&] { return child.wait(testsupport::kLoadedMachineBoundMs); });
    EXPECT_EQ(status, 143) << child.output();
    std::string log = child.output();
    if (c.road == Road::Exec && std::filesystem::exists(ws.file("run.jsonl")))
      log = testsupport::read_file(ws.file("run.jsonl"));
    EXPECT_NE(log.find(c.ended), std::string::npos) << log;
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, SignalWatch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The environment under which the built executable opens the repository's index blocking (see
// tests/preload/blocking_open.cpp) and marks the moment in `mark`.
std::vector<std::pair<std::string, std::string>> blocking_index_open(const std::string& mark) {
  return {{"GIT_CONFIG_NOSYSTEM", "1"},
          {"LD_PRELOAD", testsupport::test_program("blocking_open.so")},
          {"BLOCKING_OPEN_PROGRAM", "tarnwick"},
          {"BLOCKING_OPEN_SUFFIX", "/.git/index"},
          {"BLOCKING_OPEN_MARK", mark}};
}

// Whether the file `path` appears within 20 s.
Task<bool> appears(const std::string& path) {
  for (int tries = 0; tries < 400; ++tries) {
    if (std::filesystem::exists(path)) co_return true;
    co_await platform::sleep_ms(50);
  }
  co_return false;
}

// A worker thread held for good in an open system call (a FIFO as the repository's index, which nobody
// opens for writing, opened blocking through a library loaded into the built executable) must not hold the
// end a signal asks for: exec, and the line chat in a real terminal, end within the bound of that end with
// 128 + the signal.
TEST(SignalWatchStuckWorker, ASignalEndsTheProcessWithinItsBoundWhileAWorkerIsHeldInOpen) {
  // The end's own bound is 12 s, and a hung run's margin on top: only an end that does not come reaches it.
  constexpr int kEndWithinMs = 12000 + testsupport::kLoadedMachineBoundMs;
  for (bool chat : {false, true}) {
    for (int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(chat ? "line chat, " : "exec, ") + ::strsignal(signal));
      TempDir home, ws;
      ASSERT_EQ(testsupport::run({"git", "init", "-q", ws.path()},
                                 testsupport::home_options(home.path(), ws.path()))
                    .status,
                0);
      ASSERT_EQ(::mkfifo(ws.file(".git/index").c_str(), 0644), 0);
      const auto held_env = blocking_index_open(ws.file("held"));
      support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
        model.push(testsupport::tool_call_reply(
            "search_files", platform::json::object{{"path", "."}, {"regex", "x"}, {"kind", "regex"}}));
        model.set_default(testsupport::text_reply("done"));
        testsupport::write_fake_providers(home.path(), model.url() + "/v1");
        if (!chat) {
          testsupport::write_file(ws.file("prompt.txt"), "search");
          testsupport::EnvChanges env = child_env(home.path());
          for (const auto& [name, value] : held_env) env[name] = value;
          testsupport::Child child(
              {testsupport::tarnwick_bin(), "exec", "--model", "fake/m", "--prompt-file", "prompt.txt"}, env,
              ws.path(), ws.file("out.txt"));
          const bool held = co_await appears(ws.file("held"));
          EXPECT_TRUE(held) << child.output();
          if (!held) co_return;
          // The open is under way: the worker is in the system call once its thread sleeps.
          co_await platform::sleep_ms(300);
          EXPECT_EQ(::kill(child.pid(), signal), 0);
          const auto status = co_await platform::run_blocking([&] { return child.wait(kEndWithinMs); });
          EXPECT_EQ(status, 128 + signal) << child.output();
          co_return;
        }
        std::string assignments;
        for (const auto& [name, value] : held_env) assignments += name + "=" + value + " ";
        testsupport::write_file(ws.file("run.sh"),
                                "cd " + ws.path() +
                                    "\nsh -c 'echo $$ > tw.pid; exec env -u CI -u "
                                    "OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                                    assignments + testsupport::tarnwick_bin() +
                                    " -m fake/m -p search'\necho \"exited $?\"\nsleep 600\n");
        testsupport::TmuxSession tmux("exec sh " + ws.file("run.sh"), home.path(), 100, 30);
        const bool held = co_await appears(ws.file("held"));
        EXPECT_TRUE(held) << tmux.capture();
        if (!held) co_return;
        co_await platform::sleep_ms(300);
        const int pid = std::stoi(trimmed(testsupport::read_file(ws.file("tw.pid"))));
        EXPECT_EQ(::kill(pid, signal), 0);
        const std::string ended = "exited " + std::to_string(128 + signal);
        EXPECT_TRUE(co_await platform::run_blocking([&] { return tmux.wait_for(ended, kEndWithinMs); }))
            << tmux.capture();
      });
    }
  }
}

// The terminal's mode as `stty -g` prints it.
std::string terminal_mode(const std::string& tty) {
  return trimmed(testsupport::run({"sh", "-c", "stty -g < " + tty}).out);
}

struct ChatCase {
  const char* name;
  const char* args;
  // What the chat shows once it reads input.
  const char* ready;
};

class SignalWatchChat : public ::testing::TestWithParam<ChatCase> {};

// The chats in a real terminal, started with SIGHUP ignored: the hang-up leaves the chat running, its
// terminal in the chat's own mode; SIGTERM then ends it with 143.
TEST_P(SignalWatchChat, AChatKeepsAnIgnoredHangupIgnored) {
  const ChatCase& c = GetParam();
  TempDir home, ws;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    // A script, as the pane's command is quoted whole: the shell ignores SIGHUP and so does what it starts.
    testsupport::write_file(ws.file("run.sh"), "cd " + ws.path() +
                                                   "\ntrap '' HUP\nsh -c 'echo $$ > tw.pid; exec env -u CI "
                                                   "-u OPENAI_API_KEY -u OPENROUTER_API_KEY " +
                                                   testsupport::tarnwick_bin() + " " + c.args +
                                                   "'\necho \"exited $?\"\nsleep 600\n");
    testsupport::TmuxSession tmux("exec sh " + ws.file("run.sh"), home.path(), 100, 30);
    const bool ready = co_await platform::run_blocking([&] { return tmux.wait_for(c.ready); });
    EXPECT_TRUE(ready) << tmux.capture();
    if (!ready) co_return;
    const int pid = std::stoi(trimmed(testsupport::read_file(ws.file("tw.pid"))));
    const std::string mode = terminal_mode(tmux.pane_tty());

    EXPECT_EQ(::kill(pid, SIGHUP), 0);
    co_await platform::sleep_ms(1000);
    EXPECT_TRUE(testsupport::process_runs(pid)) << tmux.capture();
    EXPECT_EQ(terminal_mode(tmux.pane_tty()), mode);

    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    const bool ended = co_await platform::run_blocking([&] { return tmux.wait_for("exited 143"); });
    EXPECT_TRUE(ended) << tmux.capture();
  });
}

const ChatCase kChats[] = {
    {"FullScreen", "tui -m fake/m", "[idle] idle | connected"},
    {"Line", "-m fake/m", "$"},
};

INSTANTIATE_TEST_SUITE_P(Chats, SignalWatchChat, ::testing::ValuesIn(kChats),
                         [](const ::testing::TestParamInfo<ChatCase>& info) {
                           return std::string(info.param.name);
                         });

// How a run under a low limit on open files went: it ended by itself before it was up (with its status), or
// it was up and SIGTERM then ended it (with its status then, or nothing when it did not end).
struct LimitRun {
  bool up = false;
  std::optional<int> status;
};

// Waits until `up` says the child is up, or it ended by itself; when up, sends SIGTERM and waits for the end
// within the end's own bound of 12 s (with room for a loaded machine).
Task<LimitRun> up_then_sigterm(testsupport::Child& child, const std::function<Task<bool>()>& up) {
  LimitRun run;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  while (std::chrono::steady_clock::now() < until) {
    run.status = child.wait(0);
    if (run.status) co_return run;
    run.up = co_await up();
    if (run.up) break;
    co_await platform::sleep_ms(20);
  }
  if (!run.up) co_return run;
  EXPECT_EQ(::kill(child.pid(), SIGTERM), 0);
  run.status = co_await platform::run_blocking([&] { return child.wait(40000); });
  co_return run;
}

// The limits a front end is started at: every one from 0 to 32, the fewest it runs with and one on either
// side, a soft limit below those with a hard limit above, which the process raises itself, and one with a
// hard limit below the fewest too, which it raises to that hard limit only.
struct Limit {
  std::uint64_t soft;
  std::uint64_t hard;
};
std::vector<Limit> limits_to_start_at() {
  std::vector<Limit> limits;
  for (std::uint64_t n = 0; n <= 32; ++n) limits.push_back({n, n});
  const std::uint64_t fewest = trelmont::os::kFewestOpenFiles;
  for (std::uint64_t n : {fewest - 1, fewest, fewest + 1}) limits.push_back({n, n});
  limits.push_back({8, 1024});
  limits.push_back({8, fewest - 16});
  return limits;
}

// Runs the shell line `line` in sh under the open-file limits `limit`, as a user who is not root: the test's
// own, or nobody (by setpriv) where the test runs as root, who may raise a hard limit as no user can.
testsupport::RunResult sh_under(const Limit& limit, const std::string& line) {
  std::vector<std::string> argv;
  if (::geteuid() == 0)
    argv = {testsupport::system_tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (std::string arg :
       {std::string("prlimit"), "--nofile=" + std::to_string(limit.soft) + ":" + std::to_string(limit.hard),
        std::string("--"), std::string("sh"), std::string("-c"), line})
    argv.push_back(std::move(arg));
  return testsupport::run(argv);
}

// The advice of the refusal `said` holds where it is printed, in a shell under the same limits: a command it
// names (between backquotes) succeeds there and leaves the fewest open files; where it names none, the hard
// limit it names is the shell's, and raising the limit to the fewest fails there, as the line says.
void expect_the_advice_holds(const Limit& limit, const std::string& said) {
  const std::string fewest = std::to_string(trelmont::os::kFewestOpenFiles);
  const std::size_t open = said.find('`');
  if (open != std::string::npos) {
    const std::size_t close = said.find('`', open + 1);
    ASSERT_NE(close, std::string::npos) << said;
    const std::string advised = said.substr(open + 1, close - open - 1);
    const testsupport::RunResult r = sh_under(limit, advised + " && ulimit -n");
    EXPECT_EQ(r.status, 0) << advised << ": " << r.err;
    EXPECT_GE(std::strtoull(r.out.c_str(), nullptr, 10), trelmont::os::kFewestOpenFiles)
        << advised << ": " << r.out;
    return;
  }
  const testsupport::RunResult hard = sh_under(limit, "ulimit -Hn");
  EXPECT_EQ(hard.status, 0) << hard.err;
  EXPECT_NE(said.find("the hard limit here is " + trimmed(hard.out) + ","), std::string::npos) << said;
  const testsupport::RunResult raised = sh_under(limit, "ulimit -n " + fewest);
  EXPECT_NE(raised.status, 0) << "a user who is not root raised the hard limit: " << said;
}

// The road's command line and the text that says it is up (a regular expression before a port), or "" for
// exec, which is up once it asked its model (which never answers) or said it tries again.
std::vector<std::string> road_args(Road road, const TempDir& home, const TempDir& ws) {
  switch (road) {
    case Road::Exec:
      return {"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"};
    case Road::Daemon:
      return {"daemon", "--port", "0", "--serve", ws.path()};
    case Road::Gateway:
      return {"gateway", "start", "--port", "0", "--home", home.path(), "--cwd", ws.path()};
    case Road::Server:
      return {"server", "--serve", ws.path()};
  }
  return {};
}
const char* road_ready(Road road) {
  switch (road) {
    case Road::Daemon:
      return "Starting HTTP server on port ([0-9]+)";
    case Road::Gateway:
      return "Gateway started on port ([0-9]+)";
    case Road::Server:
      return "Listening on port ([0-9]+)";
    case Road::Exec:
      break;
  }
  return "";
}

// Whether the system's loader, which needs one descriptor below the limit to open each library, finds none
// free in a child started with the limit `limit`: the child's standard streams and every descriptor this
// process passes on (one the test runner left open without close-on-exec) take the lowest numbers first.
bool loader_finds_no_descriptor(std::uint64_t limit) {
  for (std::uint64_t fd = 3; fd < limit; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags == -1 || (flags & FD_CLOEXEC) != 0) return false;
  }
  return true;
}

// A process short of descriptors says so and never crashes: under each limit on open files (set by prlimit
// before the built executable starts), exec, the daemon, the gateway and the task server either run, and are
// then ended by SIGTERM with 143, or end with status 1 and the one line that names the limit and how to
// raise it, and nothing else: advice that holds in a shell under the same limits, for a user who is not root.
// Where no descriptor is left below the limit (below four, or a few more where the test runner passed some
// on) the system's loader cannot open the libraries: it says so in its own one line (status 127) before any
// of the program runs. A server is up once it announced its port and answered one connection of the user's
// own, whether or not it could serve it.
TEST(SignalWatchLowFileLimit, EveryLimitRunsAndEndsWith143OrIsRefusedInOneLine) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kNoDescriptorLeftUnderTheSanitizer;
  if (::geteuid() == 0)
    if (auto why = testsupport::missing_tools({"setpriv"}); !why.empty()) GTEST_SKIP() << why;
  const std::uint64_t fewest = trelmont::os::kFewestOpenFiles;
  for (Road road : {Road::Exec, Road::Daemon, Road::Gateway, Road::Server}) {
    const std::string name = road == Road::Exec      ? "exec"
                             : road == Road::Daemon  ? "daemon"
                             : road == Road::Gateway ? "gateway"
                                                     : "server";
    for (const Limit limit : limits_to_start_at()) {
      SCOPED_TRACE(name + " with the open-file limit at " + std::to_string(limit.soft) + ":" +
                   std::to_string(limit.hard));
      TempDir home, ws;
      LimitRun run;
      std::string output;
      support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
        model.set_default(testsupport::FakeReply::hang());
        testsupport::write_fake_providers(home.path(), model.url() + "/v1");
        testsupport::write_fake_providers(ws.path(), model.url() + "/v1");
        testsupport::write_file(ws.file("prompt.txt"), "hello");
        std::vector<std::string> argv = {
            "prlimit", "--nofile=" + std::to_string(limit.soft) + ":" + std::to_string(limit.hard), "--",
            testsupport::tarnwick_bin()};
        for (auto& a : road_args(road, home, ws)) argv.push_back(std::move(a));
        testsupport::Child child(argv, child_env(home.path()), ws.path(), ws.file("out.txt"));
        const std::regex announced(road_ready(road));
        run = co_await up_then_sigterm(child, [&]() -> Task<bool> {
          if (road == Road::Exec)
            co_return !model.requests().empty() || child.output().find("trying again") != std::string::npos;
          std::smatch port;
          const std::string text = child.output();
          if (!std::regex_search(text, port, announced)) co_return false;
          (void)co_await platform::run_blocking([&] {
            return testsupport::run({"curl", "-s", "--noproxy", "*", "--max-time", "5", "-o", "/dev/null",
                                     "-w", "%{http_code}", "http://127.0.0.1:" + port[1].str() + "/"});
          });
          co_return true;
        });
        output = child.output();
      });
      // Never a crash: it either ran or ended by itself.
      ASSERT_TRUE(run.status.has_value()) << output;
      if (limit.hard < fewest) {
        // Refused before it runs, in one line.
        EXPECT_FALSE(run.up) << output;
        if (loader_finds_no_descriptor(limit.hard)) {
          EXPECT_EQ(run.status, 127) << output;
          EXPECT_NE(output.find("error while loading shared libraries"), std::string::npos) << output;
          EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
          continue;
        }
        EXPECT_EQ(run.status, 1) << output;
        EXPECT_EQ(output, "tarnwick needs at least " + std::to_string(fewest) +
                              " open files and the hard limit here is " + std::to_string(limit.hard) +
                              ", which only root or the system's limits (/etc/security/limits.conf, a "
                              "service's LimitNOFILE=) can raise: have it raised to at least " +
                              std::to_string(fewest) + " and start again\n");
        expect_the_advice_holds(limit, output);
        continue;
      }
      // It runs at the limit, and SIGTERM ends it with 143, its work first.
      EXPECT_TRUE(run.up) << output;
      EXPECT_EQ(run.status, 143) << output;
      EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
      // The only connection is the user's own, never told as another user's.
      EXPECT_EQ(output.find("Refused connection of another user"), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace signal_watch
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
