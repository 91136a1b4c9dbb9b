// The lifetime of a tool call's processes against the built daemon: a daemon killed with -9 in the middle of
// a shell call takes the whole of the call with it, whatever its processes did to get away (a background
// child, one that made a session of its own, a double-forked one, one that ignores SIGTERM), even when no
// other daemon ever takes the call over.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/process/process.hpp"
#include "support/child.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

bool eventually(const std::function<bool()>& ok, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// Each form forks a process that waits 2 s and then appends its name to late.txt; the call's own shell does
// the same in the foreground. ready.txt tells the test that every form has been started.
constexpr const char* kCall =
    "echo $TARNWICK_WORK_MARKER > marker.txt; "
    "(sleep 2; echo plain >> late.txt) & "
    "setsid sh -c 'sleep 2; echo own-session >> late.txt' & "
    "( (sleep 2; echo double-forked >> late.txt) & ); "
    "(trap '' 15 1; sleep 2; echo ignores-signal-15 >> late.txt) & "
    "sleep 0.3; echo ready > ready.txt; sleep 2; echo call >> late.txt";

// A call that returns at once, leaving a writer in the background that waits 2 s and then appends to
// late.txt: still the daemon's work, which ends with the daemon.
constexpr const char* kLeavingCall =
    "echo $TARNWICK_WORK_MARKER > marker.txt; "
    "(sleep 2; echo left-over >> late.txt) > /dev/null 2>&1 & "
    "sleep 0.3; echo ready > ready.txt";

class ScrivelCallLifetime : public testsupport::ScrivelDaemon {
 protected:
  ScrivelCallLifetime() {
    curl_flags_ = {"-s", "--max-time", "60"};
    testsupport::clear_provider_keys(env_);
    timeout_ms_ = 60000;
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book());
    fs::create_directories(state_dir());
    write_fake_provider();
  }
  // Queues command c1 of session s1: the shell call `command`, then the finish.
  void queue_shell(const std::string& command) const {
    const auto call = R"({"tool":"shell","arguments":{"cmd":)" + json::write(json::value(command)) + "}}";
    const auto body = R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                      R"(","command":"prompt","model":"fake/m","packet":{"command_id":"c1"},)"
                      R"("runtime_tool_calls":[)" +
                      call + R"(,{"tool":"finish","arguments":{"answer":"done"}}]})";
    auto answer = post("/v1/code/sessions/s1/commands", body);
    ASSERT_EQ(status_of(answer), "202") << answer;
  }
  // Runs `call` (kCall unless named) on the started daemon, sends the daemon (`daemon` gives its id here)
  // `signal` (SIGKILL unless named) once every form runs, and expects the whole of the call to end with it:
  // no process left with the call's marker, no line in late.txt after the forms' sleep.
  void expect_call_ends_with_its_daemon(const std::function<pid_t()>& daemon, const char* call = kCall,
                                        int signal = SIGKILL) {
    queue_shell(call);
    const auto book_root = book();
    std::thread turn(
        [this, book_root] { post("/v1/code/sessions/s1/runtime-turn?book_root=" + book_root, "{}"); });
    const bool ready =
        eventually([&] { return fs::exists(book() + "/ready.txt"); }, testsupport::kLoadedMachineBoundMs);
    std::string marker;
    if (ready) marker = testsupport::read_file(book() + "/marker.txt");
    while (!marker.empty() && marker.back() == '\n') marker.pop_back();
    const bool running =
        platform::process::is_work_marker(marker) && !platform::process::markers_in_use({marker}).empty();
    ASSERT_EQ(::kill(daemon(), signal), 0);
    turn.join();
    port_.clear();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(running) << marker;

    EXPECT_TRUE(eventually([&] { return platform::process::markers_in_use({marker}).empty(); },
                           testsupport::kLoadedMachineBoundMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(fs::exists(book() + "/late.txt")) << testsupport::read_file(book() + "/late.txt");
    EXPECT_TRUE(platform::process::markers_in_use({marker}).empty());
    platform::process::end_marked_processes({marker}, 2000);
  }
  pid_t daemon_pid() const {
    return static_cast<pid_t>(
        json::parse(testsupport::read_file(state_dir() + "/daemon.json")).at("pid").as_int64());
  }
};

TEST_F(ScrivelCallLifetime, KilledDaemonTakesTheWholeCallWithIt) {
  start_daemon();
  expect_call_ends_with_its_daemon([this] { return daemon_pid(); });
}

// What a call left running after it returned ends with the daemon, stopped (SIGTERM) or killed.
TEST_F(ScrivelCallLifetime, WhatACallLeftRunningEndsWithTheStoppedDaemon) {
  start_daemon();
  expect_call_ends_with_its_daemon([this] { return daemon_pid(); }, kLeavingCall, SIGTERM);
}

TEST_F(ScrivelCallLifetime, WhatACallLeftRunningEndsWithTheKilledDaemon) {
  start_daemon();
  expect_call_ends_with_its_daemon([this] { return daemon_pid(); }, kLeavingCall, SIGKILL);
}

// The same with the daemon in a pid namespace of its own (as in a container), under a `sleep` as the
// namespace's first process, which outlives the daemon: the call's orphans would go to it, out of reach of a
// daemon outside. The namespace has a /proc of its own, or sees the one outside, whose numbers are not the
// ones the daemon and its supervisor know themselves by: the supervisor finds the processes that left the
// call's group through the numbers that /proc gives it.
class ScrivelCallLifetimeInPidNamespace : public ScrivelCallLifetime,
                                          public ::testing::WithParamInterface<bool> {};

TEST_P(ScrivelCallLifetimeInPidNamespace, KilledDaemonTakesTheWholeCallWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  const bool own_proc = GetParam();
  std::vector<std::string> unshare = {"unshare", "--pid", "--fork"};
  if (own_proc) unshare.push_back("--mount-proc");
  auto probe = unshare;
  probe.push_back("true");
  if (testsupport::run(probe, options()).status != 0)
    GTEST_SKIP() << "unshare --pid cannot make a pid namespace here";
  auto run_options = options();
  auto argv = unshare;
  for (const auto& arg : {std::string("--kill-child"), std::string("sh"), std::string("-c"),
                          std::string(R"("$0" daemon --port 0 --serve "$1" & exec sleep 600)"),
                          testsupport::tarnwick_bin(), serve_})
    argv.push_back(arg);
  testsupport::Child contained(argv, run_options.env, run_options.cwd, dir_.path() + "/contained.log");
  // unshare, then the namespace's first process, then the daemon.
  auto only_child = [](int pid) {
    auto children = testsupport::children_of(pid);
    return children.size() == 1 ? children.front() : -1;
  };
  pid_t daemon = -1;
  ASSERT_TRUE(eventually(
      [&] {
        int first = only_child(contained.pid());
        daemon = first > 0 ? only_child(first) : -1;
        return daemon > 0 && answers_at_recorded_port();
      },
      testsupport::kLoadedMachineBoundMs))
      << contained.output();
  expect_call_ends_with_its_daemon([daemon] { return daemon; });
}

INSTANTIATE_TEST_SUITE_P(Proc, ScrivelCallLifetimeInPidNamespace, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OwnProc" : "OuterProc";
                         });

}  // namespace
