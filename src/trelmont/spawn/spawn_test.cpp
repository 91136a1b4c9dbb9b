#include "trelmont/spawn/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/json/value.hpp"
#include "support/loop_wait.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "trelmont/errno/errno.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace spawn = trelmont::spawn;
using platform::Task;

namespace {

const bool ci_cleared = (::unsetenv("CI"), true);

spawn::CompletedProcess sh(std::string script, spawn::Options options = {}) {
  return platform::block_on(spawn::spawn("sh", {"-c", std::move(script)}, std::move(options)));
}

using testsupport::TempDir;

using Clock = std::chrono::steady_clock;
std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A child's sleep past a hung run's bound (and within the runner's 300 s): a call that waited for it ends
// past that bound, one that did not ends well before it on any machine.
const std::string kSleepPastTheBound =
    "sleep " + std::to_string(2 * testsupport::kLoadedMachineBoundMs / 1000);

TEST(Spawn, StatusAndCapturedOutput) {
  struct Case {
    const char* script;
    std::optional<std::string> stdin;
    int status;
    std::string out, err;
  } cases[] = {
      {"exit 3", {}, 3, "", ""},
      {"printf out; printf err >&2; printf more", {}, 0, "outmore", "err"},
      {"cat", "hello\nworld", 0, "hello\nworld", ""},
      {"cat; echo end", "", 0, "end\n", ""},  // empty input: end of input at once
      {"printf 'a\\377b'",
       {},
       0,
       "a\xEF\xBF\xBD"
       "b",
       ""},                                                       // invalid byte becomes U+FFFD
      {"printf '\\357\\273\\277x'", {}, 0, "\xEF\xBB\xBFx", ""},  // a byte-order mark stays
      {"kill -KILL $$", {}, 128 + SIGKILL, "", ""},
      // Background output keeps the call waiting until the pipe closes, after the child exited.
      {"(sleep 0.2; echo late) & echo early", {}, 0, "early\nlate\n", ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script, {.stdin = c.stdin});
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.stdout, c.out) << c.script;
    EXPECT_EQ(r.stderr, c.err) << c.script;
  }
}

TEST(Spawn, ResultFieldsAndLargeOutput) {
  // More than a pipe holds, in both directions at once.
  std::string input(300'000, 'x');
  auto r = platform::block_on(
      spawn::spawn("sh", {"-c", "cat; cat /dev/null >&2"}, {.stdin = input, .timeout = 30'000}));
  EXPECT_EQ(r.exec, "sh");
  EXPECT_EQ(r.args, (std::vector<std::string>{"-c", "cat; cat /dev/null >&2"}));
  EXPECT_EQ(r.stdout.size(), input.size());
  EXPECT_EQ(r.timeout, 30'000);
  EXPECT_GE(r.elapsed, 0);

  // The run's own length: at least the child's sleep, at most the call's (each in whole ms, so one apart).
  const auto calling = Clock::now();
  auto slow = sh("sleep 0.2");
  const auto call_ms = ms_since(calling);
  EXPECT_GE(slow.elapsed, 150);
  EXPECT_LE(slow.elapsed, call_ms + 1);
}

TEST(Spawn, OutputCapKeepsTheFirstBytesAndSaysTheStreamWasCut) {
  // Each stream has its own cap; the child still runs to its end although most of its output is dropped.
  auto r =
      sh("head -c 300000 /dev/zero | tr '\\0' a; printf 'short' >&2; echo done >&2", {.output_cap = 1000});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.stdout, std::string(1000, 'a') + "\n" + spawn::output_cut_line(1000, 299000));
  EXPECT_EQ(r.stderr, "shortdone\n");
  // A character that the cap splits is dropped whole; a kept part ending in a line break gets no extra one.
  EXPECT_EQ(sh("printf 'ab\\303\\251cd'", {.output_cap = 3}).stdout, "ab\n" + spawn::output_cut_line(3, 4));
  EXPECT_EQ(sh("printf 'ab\\ncd'", {.output_cap = 3}).stdout, "ab\n" + spawn::output_cut_line(3, 2));
  // Output up to the cap is not cut.
  EXPECT_EQ(sh("printf abc", {.output_cap = 3}).stdout, "abc");
}

TEST(Spawn, EndPastCapStopsAChildThatWritesWithoutEnd) {
  // A stream past the cap ends the run: the child is stopped (it would write for good), naming the stream.
  for (const char* script : {"cat /dev/zero", "cat /dev/zero >&2", "trap '' TERM; cat /dev/zero"}) {
    SCOPED_TRACE(script);
    const auto started = Clock::now();
    try {
      (void)sh(script, {.output_cap = 1000, .end_past_cap = true});
      ADD_FAILURE() << "no OutputPastCap";
    } catch (const spawn::OutputPastCap& e) {
      EXPECT_EQ(e.cap(), 1000u);
      EXPECT_EQ(e.stream(),
                std::string(script).find(">&2") != std::string::npos ? "standard error" : "standard output");
    }
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
  }
  // Output up to the cap is the run's as before.
  EXPECT_EQ(sh("printf abc", {.output_cap = 3, .end_past_cap = true}).stdout, "abc");
}

TEST(Spawn, EnvironmentAndWorkingDirectory) {
  ::setenv("TW_SPAWN_PROBE", "inherited", 1);
  const char* script = "echo \"$TW_SPAWN_PROBE\"; env | grep -c '^TW_SPAWN_PROBE='";
  EXPECT_EQ(sh(script).stdout, "inherited\n1\n");
  EXPECT_EQ(sh(script, {.env = {{"TW_SPAWN_PROBE", "overlay"}}}).stdout, "overlay\n1\n");
  ::unsetenv("TW_SPAWN_PROBE");

  TempDir dir;
  // The child's pwd names the directory with links resolved.
  std::string path = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(sh("pwd", {.cwd = path}).stdout, path + "\n");
}

TEST(Spawn, GitChildrenDropTheRepositoryVariables) {
  // The rule keys on the program's name, so a stand-in script called git shows what a git child gets.
  TempDir dir;
  std::string git = dir.file("git");
  testsupport::write_file(git,
                          "#!/bin/sh\nenv | grep -E "
                          "'^GIT_(DIR|WORK_TREE|INDEX_FILE|OBJECT_DIRECTORY|TERMINAL_PROMPT|AUTHOR_NAME)=' "
                          "| sort\n",
                          0755);
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"})
    ::setenv(name, "/outer", 1);
  ::setenv("GIT_AUTHOR_NAME", "kept", 1);

  EXPECT_EQ(platform::block_on(spawn::spawn(git, {})).stdout,
            "GIT_AUTHOR_NAME=kept\nGIT_TERMINAL_PROMPT=0\n");
  // The caller's own entries still win.
  EXPECT_EQ(platform::block_on(spawn::spawn(git, {}, {.env = {{"GIT_INDEX_FILE", "/tmp/index"}}})).stdout,
            "GIT_AUTHOR_NAME=kept\nGIT_INDEX_FILE=/tmp/index\nGIT_TERMINAL_PROMPT=0\n");
  // Other programs see the inherited environment unchanged.
  EXPECT_NE(sh("env").stdout.find("GIT_DIR=/outer"), std::string::npos);

  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_AUTHOR_NAME"})
    ::unsetenv(name);
}

TEST(Spawn, ProgramThatCannotStart) {
  TempDir dir;
  std::string plain = dir.file("plain");
  testsupport::write_file(plain, "#!/bin/sh\n");
  struct Case {
    std::string exec;
    std::optional<std::string> cwd;
    int code;
  } cases[] = {
      {"tw-no-such-program", {}, ENOENT},
      {"./sh", {}, ENOENT},  // contains "/": never looked up in PATH
      {plain, {}, EACCES},
      {"sh", dir.file("missing"), ENOENT},
  };
  for (const auto& c : cases) {
    try {
      platform::block_on(spawn::spawn(c.exec, {"-c", "true"}, {.cwd = c.cwd}));
      ADD_FAILURE() << c.exec << " started";
    } catch (const platform::OsError& e) {
      EXPECT_EQ(e.code(), c.code) << c.exec << ": " << e.text();
    }
  }
}

TEST(Spawn, TimeOutStopsTheChild) {
  auto started = Clock::now();
  try {
    sh("echo started; echo warn >&2; exec " + kSleepPastTheBound, {.timeout = 300});
    FAIL() << "expected TimedOut";
  } catch (const spawn::TimedOut& e) {
    EXPECT_EQ(e.timeout(), 300);
    EXPECT_EQ(e.stdout(), "started\n");
    EXPECT_EQ(e.stderr(), "warn\n");
    EXPECT_EQ(e.text(), "Quorbel/trelmont/spawn.TimedOut.TimedOut");
  }
  EXPECT_LT(ms_since(started), testsupport::kLoadedMachineBoundMs);
}

TEST(Spawn, TimeOutBoundsGrandchildrenHoldingThePipe) {
  // The child runs past its time-out. One grandchild ignores SIGTERM and keeps standard output open; another
  // leaves the process group, so even SIGKILL to the group misses it. The call still ends: SIGTERM at the
  // time-out, SIGKILL 5,000 ms later, then the pipes are drained and closed. The grandchild outside the
  // group sleeps ten minutes, so a call that waited for it is far past the bound; it says its pid on the
  // standard error, and the test ends it.
  auto started = Clock::now();
  int outside = 0;
  try {
    sh("(trap '' TERM; echo held; exec sleep 30) & setsid sh -c 'echo $$ >&2; exec sleep 600' & sleep 30",
       {.timeout = 300});
    FAIL() << "expected TimedOut";
  } catch (const spawn::TimedOut& e) {
    EXPECT_EQ(e.stdout(), "held\n");
    outside = std::atoi(e.stderr().c_str());
  }
  auto took = ms_since(started);
  if (outside > 0) ::kill(outside, SIGKILL);
  EXPECT_GT(outside, 0);
  EXPECT_GE(took, 5000);
  EXPECT_LT(took, 5000 + testsupport::kLoadedMachineBoundMs);  // far below the grandchild's 600 s
}

// The run of `script` under `options`, saying "run" in `order` as it ends.
Task<void> run_and_say(std::string script, spawn::Options options, spawn::CompletedProcess* out,
                       std::vector<std::string>* order) {
  *out = co_await spawn::spawn("sh", {"-c", std::move(script)}, std::move(options));
  order->push_back("run");
}

// Once `started` exists (the run's child runs), a child that sleeps past a hung run's bound under a time-out
// of `timeout` ms, saying "reference" in `order` as its time-out ends it.
Task<void> reference_time_out(std::string started, std::int32_t timeout, std::vector<std::string>* order) {
  if (!co_await testsupport::loop_wait_until([started] { return std::filesystem::exists(started); })) {
    order->push_back("the run's child did not start");
    co_return;
  }
  try {
    co_await spawn::spawn("sh", {"-c", "exec " + kSleepPastTheBound}, {.timeout = timeout});
    order->push_back("the reference ended by itself");
  } catch (const spawn::TimedOut&) {
    order->push_back("reference");
  }
}

// A child that has exited while a process it started still holds its output is not waited for past the
// linger (nor past its time-out, which it did not reach): the run gives its status and output and ends its
// standard error with the line naming that process, which runs on. A linger the time-out did not cut is told
// by order, not by the clock: a reference started once the run's child runs, whose own time-out is 200 ms
// longer, ends after the run (timers of one loop end in the order of their deadlines), where a run that
// lingered on for the 2 s past its child's exit ends after it.
TEST(Spawn, ALeftOverHoldingTheOutputDoesNotHoldTheRun) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> timeout;
    std::int64_t at_least;  // ms the run takes
  } cases[] = {
      // The left-over holds the output past a hung run's bound: a run that waited for it ends past that
      // bound after the linger.
      {"linger", std::nullopt, spawn::kOutputLingerMs - 100},
      {"bounded by the time-out", 700, 600},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto started = Clock::now();
    spawn::CompletedProcess r;
    std::vector<std::string> order;
    platform::block_on([](std::string script, std::string left, std::optional<std::int32_t> timeout,
                          spawn::CompletedProcess* r,
                          std::vector<std::string>* order) -> Task<void> {
      platform::TaskGroup group;
      group.spawn(run_and_say(std::move(script), {.timeout = timeout}, r, order));
      if (timeout) group.spawn(reference_time_out(std::move(left), *timeout + 200, order));
      co_await group.wait();
    }("echo out; (sleep 0.2; echo late; exec " + kSleepPastTheBound + ") & echo $! > " + dir.file("left") +
                                                               "; printf err >&2; exit 5",
                                                           dir.file("left"), c.timeout, &r, &order));
    auto took = ms_since(started);
    EXPECT_GE(took, c.at_least) << c.name;
    // The linger, or the time-out, with a hung run's margin on top: a run that waited for the left-over
    // ends past it.
    EXPECT_LT(took, c.timeout.value_or(spawn::kOutputLingerMs) + testsupport::kLoadedMachineBoundMs)
        << c.name;
    if (c.timeout) EXPECT_EQ(order, (std::vector<std::string>{"run", "reference"})) << c.name;
    EXPECT_EQ(r.status, 5) << c.name;
    EXPECT_EQ(r.stdout, "out\nlate\n") << c.name;
    const int left = std::stoi(testsupport::read_file(dir.file("left")));
    EXPECT_EQ(r.stderr, "err\n" + spawn::output_held_line(left)) << c.name;
    EXPECT_EQ(::kill(left, 0), 0) << c.name;
    ::kill(left, SIGKILL);
  }
  EXPECT_EQ(spawn::output_held_line(std::nullopt),
            "[the command has ended, but a process it started still holds its output and keeps running; what "
            "it writes from now on is dropped]\n");
}

TEST(Spawn, CancelStopsTheChild) {
  TempDir dir;
  auto pid_file = dir.file("pid");
  auto started = Clock::now();
  bool cancelled = false;
  platform::block_on([](std::string pid_file, bool& cancelled) -> Task<void> {
    auto run = [](std::string pid_file, bool& cancelled) -> Task<void> {
      try {
        co_await spawn::spawn("sh", {"-c", "echo $$ > " + pid_file + "; exec " + kSleepPastTheBound});
      } catch (...) {
        // The test records whether the cancel reached the spawn.
        cancelled = platform::is_cancellation(std::current_exception());
        throw;
      }
    };
    platform::TaskGroup group;
    group.spawn(run(pid_file, cancelled));
    // The cancel comes once the child runs (it has said its pid), whenever a loaded machine gets it there.
    auto started_child = [&pid_file] {
      std::ifstream in(pid_file);
      std::string line;
      return std::getline(in, line) && !in.eof();
    };
    EXPECT_TRUE(co_await testsupport::loop_wait_until(started_child)) << "the child did not start";
    group.cancel();
    co_await group.wait();
  }(pid_file, cancelled));
  EXPECT_TRUE(cancelled);
  EXPECT_LT(ms_since(started), testsupport::kLoadedMachineBoundMs);
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);  // stopped and collected
  EXPECT_EQ(errno, ESRCH);
}

TEST(Spawn, StandardInputClosedByTheChildIsAnError) {
  auto started = Clock::now();
  try {
    sh("exec 0<&-; exec " + kSleepPastTheBound, {.stdin = std::string(1 << 20, 'x')});
    FAIL() << "expected EPIPE";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.code(), EPIPE);
  }
  EXPECT_LT(ms_since(started), testsupport::kLoadedMachineBoundMs);
}

TEST(CompletedProcess, CheckAndFailedMessage) {
  EXPECT_NO_THROW(sh("exit 0").check());
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    std::string message;
  } cases[] = {
      {{"-c", "x"}, "", "", "Process \"sh\" \"-c\" \"x\" failed with status 3.\n"},
      {{"a\"b\\c", "line\nfeed\ttab\r\b", std::string("\x01\x1f", 2)},
       " \t\n\r",
       "oops",
       "Process \"sh\" \"a\\\"b\\\\c\" \"line\\nfeed\\ttab\\r\\b\" \"\\u{01}\\u{1f}\" failed with status 3.\n"
       "Standard Error:\noops\n"},
      {{},
       " out \n",
       "\f",
       "Process \"sh\" failed with status 3.\nStandard Output:\n out \n\nStandard Error:\n\f\n"},
  };
  for (const auto& c : cases) {
    spawn::CompletedProcess r{"sh", c.args, 3, c.out, c.err, 5, std::nullopt};
    try {
      r.check();
      ADD_FAILURE() << "check passed";
    } catch (const spawn::Failed& e) {
      EXPECT_EQ(e.output(), c.message);
      EXPECT_EQ(e.text(), c.message);
    }
  }
  // A real run that fails.
  try {
    sh("exit 3").check();
    FAIL() << "check passed";
  } catch (const spawn::Failed& e) {
    EXPECT_EQ(e.result().status, 3);
    EXPECT_NE(e.output().find(" failed with status 3.\n"), std::string::npos);
  }
}

TEST(CompletedProcess, JsonForms) {
  spawn::CompletedProcess r{"git", {"status", "-s"}, 1, "o", "e", 12, std::nullopt};
  EXPECT_EQ(platform::json::write(r.to_json()),
            R"({"exec":"git","args":["status","-s"],"status":1,"stdout":"o","stderr":"e","elapsed":12})");
  r.timeout = 30'000;
  EXPECT_EQ(platform::json::write(r.to_json()),
            R"({"exec":"git","args":["status","-s"],"status":1,"stdout":"o","stderr":"e","elapsed":12,)"
            R"("timeout":30000})");
  EXPECT_EQ(
      platform::json::write(spawn::Failed(r).to_json()),
      R"(["Failed",{"exec":"git","args":["status","-s"],"status":1,"stdout":"o","stderr":"e","elapsed":12,)"
      R"("timeout":30000}])");
}

TEST(Kill, UnknownProcessRaisesErrno) {
  // Signal 0 only asks whether the target exists. 0 and negative ids would name process groups (this
  // program's own, or every process), which are no process of their own.
  const std::int32_t pids[] = {INT32_MAX, 0, -1, -static_cast<std::int32_t>(::getpgrp())};
  for (std::int32_t pid : pids) {
    try {
      spawn::kill(pid, pid == INT32_MAX ? SIGTERM : 0);
      ADD_FAILURE() << "expected Errno for " << pid;
    } catch (const trelmont::errno_::Errno& e) {
      EXPECT_EQ(e.code(), ESRCH) << pid;
    }
  }
  spawn::kill(static_cast<std::int32_t>(::getpid()), 0);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
