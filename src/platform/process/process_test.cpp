#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "support/child.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace process = platform::process;
using platform::Task;

namespace {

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
Ran run(process::Options o) {
  o.out = process::Stdio::Pipe;
  return platform::block_on([](process::Options o) -> Task<Ran> {
    auto child = co_await process::Child::start(std::move(o));
    std::string out;
    platform::TaskGroup readers;
    readers.spawn(child->read_stdout([&out](std::string_view b) { out.append(b); }));
    int status = co_await child->wait();
    co_await readers.wait();
    child->reap();
    co_return Ran{status, out};
  }(std::move(o)));
}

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
  // A child that dies with this process reports its command's status through its supervisor.
  for (bool dies : {false, true}) {
    for (const auto& c : cases) {
      auto o = sh(c.script);
      o.die_with_parent = dies;
      EXPECT_EQ(run(o).status, c.status) << c.script << " " << dies;
    }
  }
}

TEST(Process, ChildStartsWithDefaultSignalsInItsOwnGroup) {
  // This program ignores SIGPIPE (the process layer makes sure of it); the child must not inherit that, nor
  // the worker thread's blocked signals. Both ways of starting (posix_spawn, and fork and exec for a child
  // that dies with this process) give the same child.
  for (bool dies : {false, true}) {
    process::Options o;
    o.program = "grep";
    o.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    o.die_with_parent = dies;
    EXPECT_EQ(run(o).out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << dies;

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
  o.in = process::Stdio::Null;
  o.cwd = dir.string();
  for (bool dies : {false, true}) {
    o.die_with_parent = dies;
    EXPECT_EQ(run(o).out, dir.string() + "\n") << dies;
  }
}

TEST(Process, KillAfterExitSignalsNothing) {
  for (bool dies : {false, true}) {
    auto o = sh("exec sleep 30");
    o.die_with_parent = dies;
    platform::block_on([](process::Options o) -> Task<void> {
      auto child = co_await process::Child::start(std::move(o));
      EXPECT_EQ(child->kill(0), 0);
      EXPECT_EQ(child->kill(SIGKILL), 0);
      EXPECT_EQ(co_await child->wait(), 128 + SIGKILL);
      EXPECT_EQ(child->kill(SIGTERM), ESRCH);
      child->reap();
      EXPECT_EQ(child->kill(SIGTERM), ESRCH);
    }(std::move(o)));
  }
}

TEST(Process, StartFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  // Found and executable, but its exec fails (the interpreter is missing): the errno of the exec itself, in
  // the command's side of the start.
  auto orphan = dir / "missing-interpreter";
  std::ofstream(orphan) << "#!/nonexistent/interpreter\n";
  ::chmod(orphan.c_str(), 0755);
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
      {orphan.string(), std::nullopt, ENOENT},
  };
  ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  for (bool dies : {false, true}) {
    for (const auto& c : cases) {
      process::Options o;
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
  // The grandchild sleeps twice a hung run's bound: a reader that waited for it is far past the bound.
  auto o = sh("(trap '' TERM; echo held; exec sleep " +
              std::to_string(2 * testsupport::kLoadedMachineBoundMs / 1000) + ") & exit 0");
  o.out = process::Stdio::Pipe;
  std::string out = platform::block_on([](process::Options o) -> Task<std::string> {
    auto child = co_await process::Child::start(std::move(o));
    std::string out;
    platform::TaskGroup readers;
    readers.spawn(child->read_stdout([&out](std::string_view b) { out.append(b); }));
    EXPECT_EQ(co_await child->wait(), 0);
    co_await platform::sleep_ms(100);
    EXPECT_FALSE(child->settled());
    co_await child->stop(300);
    EXPECT_TRUE(child->settled());
    co_await readers.wait();
    child->reap();
    co_return out;
  }(std::move(o)));
  EXPECT_EQ(out, "held\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
}

// The number a script wrote to `path` (0 until it did).
int number_in(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  in >> n;
  return n;
}

// A command that ends at once while a process it started keeps its standard output and error: the wait for
// the output ends after the linger with what the command wrote, naming that process where it is the child's
// own (a supervised child's left-over). The left-over then writes far more than a pipe holds and runs on:
// its writes neither block nor fail (no SIGPIPE, no EPIPE), as the pipe is drained on the loop.
TEST(Process, FinishedCommandReturnsWhileALeftOverHoldsItsOutput) {
  for (bool supervised : {true, false}) {
    const auto dir = std::filesystem::temp_directory_path() / ("tw-left-over-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    auto o = sh("echo before; (while [ ! -e " + d +
                "/go ]; do sleep 0.05; done; head -c 8000000 /dev/zero; "
                "echo $? > " +
                d + "/head.txt; head -c 8000000 /dev/zero >&2; echo $? > " + d +
                "/head2.txt; exec sleep 30) & echo $! > " + d + "/left.txt; echo after >&2; exit 3");
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Pipe;
    o.die_with_parent = supervised;
    platform::block_on([](process::Options o, std::string d, bool supervised) -> Task<void> {
      const auto started = std::chrono::steady_clock::now();
      auto child = co_await process::Child::start(std::move(o));
      std::string out, err;
      platform::TaskGroup readers;
      readers.spawn(child->read_stdout([&out](std::string_view b) { out.append(b); }));
      readers.spawn(child->read_stderr([&err](std::string_view b) { err.append(b); }));
      std::optional<process::Child::OutputEnd> end;
      try {
        co_await platform::with_timeout_void(2000 + testsupport::kLoadedMachineBoundMs, [&]() -> Task<void> {
          end = co_await child->finish_output(2000);
        });
      } catch (const platform::TimeoutError&) {
        // ignored: reported below
      }
      const int left = number_in(d + "/left.txt");
      EXPECT_GT(left, 0);
      EXPECT_TRUE(end) << "the left-over holds the call";
      if (!end) {
        ::kill(left, SIGKILL);
        co_await child->stop(100);
        co_await readers.wait();
        child->reap();
        co_return;
      }
      co_await readers.wait();
      const auto took = std::chrono::steady_clock::now() - started;
      // The linger is 2 s, where the left-over would hold the call for good (a wait that only a hung run's
      // bound past the linger ends, above): the lower bound is the linger's.
      EXPECT_GE(took, std::chrono::milliseconds(1900));
      EXPECT_EQ(child->status(), 3);
      EXPECT_TRUE(child->settled());
      EXPECT_EQ(out, "before\n");
      EXPECT_EQ(err, "after\n");
      EXPECT_TRUE(end->held);
      // Only a supervised child's left-over stays in the child's tree, where it is looked for, and only
      // /proc shows that tree (see WithoutProcTheLeftOverHoldingTheOutputIsNotNamed).
      if (supervised && ::access("/proc/self/stat", R_OK) == 0) {
        EXPECT_EQ(end->holder, left);
      } else {
        EXPECT_EQ(end->holder, std::nullopt);
      }
      child->reap();
      std::ofstream(d + "/go") << "go\n";
      bool wrote = false;
      for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs && !wrote; waited += 50) {
        wrote = std::filesystem::exists(d + "/head2.txt") && std::filesystem::file_size(d + "/head2.txt") > 0;
        if (!wrote) co_await platform::sleep_ms(50);
      }
      EXPECT_TRUE(wrote) << "the left-over's writes were blocked";
      EXPECT_EQ(number_in(d + "/head.txt"), 0) << "standard output failed (141: SIGPIPE)";
      EXPECT_EQ(number_in(d + "/head2.txt"), 0) << "standard error failed (141: SIGPIPE)";
      // It runs on, unharmed, as the owner's work.
      co_await platform::sleep_ms(100);
      EXPECT_EQ(::kill(left, 0), 0);
      ::kill(left, SIGKILL);
    }(std::move(o), d, supervised));
    std::filesystem::remove_all(dir);
  }
}

// The same without /proc (an empty folder in its place, in a mount namespace of its own): the call returns
// as soon, the left-over runs on unharmed, and nothing names it.
TEST(Process, WithoutProcTheLeftOverHoldingTheOutputIsNotNamed) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kNoProcNeedsThePlainBuild;
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  testsupport::Child probe({"unshare", "--mount", "true"}, {}, "/", "/dev/null");
  if (probe.wait(testsupport::kLoadedMachineBoundMs) != 0)
    GTEST_SKIP() << "unshare --mount does not work here";
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto log = std::filesystem::temp_directory_path() / ("tw-no-proc-" + std::to_string(::getpid()));
  testsupport::Child inner({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                            R"(mount -t tmpfs none /proc && exec "$0" "$1")", self,
                            "--gtest_filter=Process.FinishedCommandReturnsWhileALeftOverHoldsItsOutput"},
                           {}, "/", log.string());
  EXPECT_EQ(inner.wait(testsupport::kLoadedMachineBoundMs), 0) << inner.output();
  EXPECT_NE(inner.output().find("[  PASSED  ] 1 test"), std::string::npos) << inner.output();
  std::filesystem::remove(log);
}

// A marker has 128 random bits in one form; a recorded id is a number in (1, 2^22], never one that a
// 32-bit pid_t would wrap into -1, 0 or another process.
TEST(Process, MarkersAndRecordedIds) {
  auto a = process::new_work_marker();
  EXPECT_TRUE(process::is_work_marker(a));
  EXPECT_NE(process::new_work_marker(), a);
  for (std::string_view bad :
       {"", "abc", "ABCDEFABCDEFABCDEFABCDEFABCDEFAB", "0123456789abcdef0123456789abcdeg"})
    EXPECT_FALSE(process::is_work_marker(bad)) << bad;
  const std::pair<std::int64_t, std::optional<int>> ids[] = {
      {2, 2},
      {process::kLargestPid, static_cast<int>(process::kLargestPid)},
      {process::kLargestPid + 1, std::nullopt},
      {1, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {4294967297LL, std::nullopt},
      {4294967296LL, std::nullopt},
      {4294967296LL - 4242, std::nullopt},
      {INT64_MIN, std::nullopt},
  };
  for (const auto& [number, expected] : ids) EXPECT_EQ(process::recorded_pid(number), expected) << number;
}

// Forks `script` under sh in a session of its own (or in this process's group), with `marker` in its
// environment.
pid_t marked_sh(const std::string& script, const std::string& marker, bool own_session = true) {
  // The environment is made before the fork: the child of a process with threads only execs.
  std::vector<std::string> entries{std::string(process::kWorkMarkerVariable) + "=" + marker};
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (own_session) ::setsid();
    ::execle("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool runs(int pid) { return process::start_time_of(pid).has_value(); }

// Whether `pid` has exec'd its sleep (so its environment is the one the sleep was given).
bool sleeps(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string program;
  std::getline(in, program, '\0');
  return program == "sleep" || program.ends_with("/sleep");
}

// The processes that carry a marker end, a descendant that left their session included; a process with
// another marker, one that cleared its environment and one in this process's own group are left alone.
TEST(Process, MarkedProcessesEndAndNoOther) {
  auto dir = std::filesystem::temp_directory_path() / ("marked-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto escaped_file = (dir / "escaped.pid").string();
  auto m1 = process::new_work_marker();
  auto m2 = process::new_work_marker();
  pid_t leader = marked_sh("setsid sleep 300 & echo $! > '" + escaped_file + "'; exec sleep 300", m1);
  pid_t other = marked_sh("exec sleep 300", m2);
  pid_t cleared = marked_sh("exec env -i /bin/sleep 300", m1);
  pid_t same_group = marked_sh("exec sleep 300", m1, false);
  // As root, a process of another user that carries the marker too (root could signal it).
  pid_t other_user = ::geteuid() == 0
                         ? marked_sh("exec setpriv --reuid=65534 --regid=65534 --clear-groups sleep 300", m1)
                         : -1;
  int escaped = 0;
  testsupport::wait_until(
      [&] {
        std::ifstream in(escaped_file);
        if (!(in >> escaped)) escaped = 0;
        return escaped != 0;
      },
      testsupport::kLoadedMachineBoundMs, 10);
  ASSERT_GT(escaped, 0);
  for (pid_t pid : {leader, other, cleared, same_group, other_user, static_cast<pid_t>(escaped)})
    if (pid > 0)
      EXPECT_TRUE(
          testsupport::wait_until([pid] { return sleeps(pid); }, testsupport::kLoadedMachineBoundMs, 5))
          << pid << " never exec'd its sleep";

  auto in_use = process::markers_in_use({m1, m2, process::new_work_marker(), "not a marker"});
  std::sort(in_use.begin(), in_use.end());
  auto both = std::vector<std::string>{m1, m2};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(in_use, both);

  process::end_marked_processes({m1}, 5000);
  testsupport::wait_until([&] { return !runs(escaped); }, testsupport::kLoadedMachineBoundMs, 10);
  EXPECT_FALSE(runs(leader));
  EXPECT_FALSE(runs(escaped)) << "the descendant that left the group outlived its work";
  EXPECT_TRUE(runs(other));
  EXPECT_TRUE(runs(cleared));
  EXPECT_TRUE(runs(same_group));
  if (other_user > 0) EXPECT_TRUE(runs(other_user)) << "a process of another user was signalled";
  EXPECT_TRUE(runs(::getpid()));

  EXPECT_EQ(process::signal_marked_processes({m2}, SIGTERM), 1u);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (pid_t pid : {leader, cleared, same_group, other_user}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (runs(escaped)) ::kill(escaped, SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
