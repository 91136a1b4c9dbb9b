/*
 * Starts real child processes and checks the status, output, signal state, environment, working
 * directory and start errors that come back. Tests that need only the final status and output hand
 * their options to run(), which takes one child from start to reap inside block_on; those about
 * kill, failed starts and stop use Child directly. Several run twice, with die_with_parent off and
 * on, since both ways of starting must look the same to the caller. Two tests change this
 * process's own environment and so must not overlap with others in the same process.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.hpp"

namespace process = platform::process;
using platform::Task;

namespace {

// Initialised before the tests run, so the children they start do not inherit CI. The comma
// operator drops the result of unsetenv and stores true.
const bool ci_cleared = (::unsetenv("CI"), true);

process::Options sh(std::string script) {
  process::Options o;
  o.program = "sh";
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

// Runs a child to its end and returns its status and standard output.
struct Ran {
  int status;
  std::string out;
};
// Replaces whatever `o.out` held with a pipe, so callers need not set it.
Ran run(process::Options o) {
  o.out = process::Stdio::Pipe;
  return platform::block_on([](process::Options o) -> Task<Ran> {
    auto child = co_await process::Child::start(std::move(o));
    std::string out;
    platform::TaskGroup readers;
    // Reading starts before the wait: a child that fills the pipe would otherwise block in write
    // and never exit. `out` is declared before the group and outlives the reader that appends to
    // it.
    readers.spawn(child->read_stdout([&out](std::string_view b) { out.append(b); }));
    int status = co_await child->wait();
    // The exit can be seen before the last bytes are read, so `out` is complete only after this.
    co_await readers.wait();
    child->reap();
    co_return Ran{status, out};
  }(std::move(o)));
}

// A death by signal is reported as 128 plus the signal number: SIGKILL (9) gives 137 and SIGTERM
// (15) gives 143.
TEST(Process, ExitStatus) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) EXPECT_EQ(run(sh(c.script)).status, c.status) << c.script;
}

TEST(Process, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  // This program ignores SIGPIPE (the process layer makes sure of it); the child must not inherit that, nor
  // the worker thread's blocked signals. Both ways of starting (posix_spawn, and fork and exec for a child
  // that dies with this process) give the same child.
  for (bool dies : {false, true}) {
    process::Options o;
    o.program = "grep";
    // grep is started without a shell, so /proc/self is the very process that was started.
    o.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    o.die_with_parent = dies;
    EXPECT_EQ(run(o).out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << dies;

    // `$$` stays the shell's pid inside cut's command line; field 1 is the pid and field 5 the
    // process group, equal only for a group leader.
    auto g = sh("cut -d' ' -f1,5 /proc/$$/stat");
    g.die_with_parent = dies;
    auto r = run(g);
    auto space = r.out.find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(std::stoi(r.out.substr(0, space)), std::stoi(r.out.substr(space + 1)))
        << "pid and pgid: " << r.out << " " << dies;
  }
}

TEST(Process, EnvironmentOverlayReplacesInheritedEntries) {
  ::setenv("TW_PROC_PROBE", "inherited", 1);
  ::setenv("TW_PROC_GONE", "inherited", 1);
  auto o = sh("env | grep '^TW_PROC_' | sort");
  // A name given twice takes its last value, so TW_PROC_PROBE ends as "last", neither "first" nor
  // "inherited".
  o.env = {{"TW_PROC_PROBE", "first"}, {"TW_PROC_NEW", "new"}, {"TW_PROC_PROBE", "last"}};
  o.unset_env = {"TW_PROC_GONE"};
  for (bool dies : {false, true}) {
    o.die_with_parent = dies;
    EXPECT_EQ(run(o).out, "TW_PROC_NEW=new\nTW_PROC_PROBE=last\n") << dies;
  }
  ::unsetenv("TW_PROC_PROBE");
  ::unsetenv("TW_PROC_GONE");
}

TEST(Process, NullStreamAndWorkingDirectory) {
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto o = sh("pwd; cat");
  // cat sees end of file at once and adds nothing after the output of pwd; with an inherited
  // terminal it would wait for input.
  o.in = process::Stdio::Null;
  o.cwd = dir.string();
  for (bool dies : {false, true}) {
    o.die_with_parent = dies;
    EXPECT_EQ(run(o).out, dir.string() + "\n") << dies;
  }
}

TEST(Process, KillAfterExitSignalsNothing) {
  platform::block_on([]() -> Task<void> {
    auto child = co_await process::Child::start(sh("exec sleep 30"));
    // Signal 0 delivers nothing and only asks whether the target exists. kill() returns the error
    // number itself, hence the comparison with ESRCH below.
    EXPECT_EQ(child->kill(0), 0);
    EXPECT_EQ(child->kill(SIGKILL), 0);
    EXPECT_EQ(co_await child->wait(), 128 + SIGKILL);
    EXPECT_EQ(child->kill(SIGTERM), ESRCH);
    child->reap();
    EXPECT_EQ(child->kill(SIGTERM), ESRCH);
  }());
}

TEST(Process, StartFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  auto saved_path = std::string(::getenv("PATH") ? ::getenv("PATH") : "");

  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    int code;
  } cases[] = {
      {"tw-no-such-program", std::nullopt, ENOENT},
      {"/nonexistent/sh", std::nullopt, ENOENT},
      {plain.string(), std::nullopt, EACCES},
      {"not-executable", std::nullopt, EACCES},  // found in PATH but not executable
      {"sh", (dir / "missing").string(), ENOENT},
  };
  ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  for (bool dies : {false, true}) {
    for (const auto& c : cases) {
      process::Options o;
      // Every case must fail in start() itself with an OsError, not show up later as the exit
      // status of a child.
      o.program = c.program;
      o.argv = {c.program};
      o.cwd = c.cwd;
      o.die_with_parent = dies;
      try {
        platform::block_on(process::Child::start(o));
        ADD_FAILURE() << c.program << " started";
      } catch (const platform::OsError& e) {
        EXPECT_EQ(e.code(), c.code) << c.program << ": " << e.text() << " " << dies;
      }
    }
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(Process, StopEndsAGroupThatIgnoresSigterm) {
  // The child exits at once; a grandchild in its group ignores SIGTERM and keeps the pipe open. The stop
  // reaches it with SIGKILL after the grace, so the reader ends.
  auto started = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across exec, so the sleep that replaces the subshell still
  // ignores SIGTERM.
  auto o = sh("(trap '' TERM; echo held; exec sleep 30) & exit 0");
  o.out = process::Stdio::Pipe;
  std::string out = platform::block_on([](process::Options o) -> Task<std::string> {
    auto child = co_await process::Child::start(std::move(o));
    std::string out;
    platform::TaskGroup readers;
    readers.spawn(child->read_stdout([&out](std::string_view b) { out.append(b); }));
    EXPECT_EQ(co_await child->wait(), 0);
    co_await platform::sleep_ms(100);
    // wait() has already given the child's status, yet the group still has a live member, so it is
    // not settled.
    EXPECT_FALSE(child->settled());
    co_await child->stop(300);
    EXPECT_TRUE(child->settled());
    co_await readers.wait();
    child->reap();
    co_return out;
  }(std::move(o)));
  EXPECT_EQ(out, "held\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));  // the child sleeps 30 s
}

}  // namespace
