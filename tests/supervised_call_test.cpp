// What a call's supervisor costs and how its work ends, against the built executable: a supervisor that
// stays for what a command left sleeps (no wakeup, no CPU, no read of the machine's processes), the owner's
// end reaches every process of the call at once (the inner process of a double fork included, which ends at
// the SIGTERM), and where no memory file may be executed the private copy's folders are
// walked from the home without following a link, a refusal naming the folder and why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace supervised_call {
namespace {

using namespace testsupport::e2e;

long field_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
}

// A process's wakeups (context switches), CPU ticks and read calls so far.
std::vector<long> spent_by(int pid) {
  const std::string status = testsupport::proc_file(pid, "status");
  const std::string stat = testsupport::proc_file(pid, "stat");
  if (status.empty() || stat.empty()) return {};
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  long utime = 0, stime = 0;
  for (int field = 3; field < 14; ++field) rest >> skip;
  rest >> utime >> stime;
  return {field_after(status, "\nvoluntary_ctxt_switches:") +
              field_after(status, "\nnonvoluntary_ctxt_switches:"),
          utime + stime, field_after(testsupport::proc_file(pid, "io"), "syscr:")};
}

int parent_of(int pid) {
  const std::string stat = testsupport::proc_file(pid, "stat");
  if (stat.empty()) return 0;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

Task<bool> appears(std::string path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (fs::exists(path) && !testsupport::read_file(path).empty()) co_return true;
    co_await platform::sleep_ms(50);
  }
  co_return false;
}

// The first call leaves a process in a session of its own, whose child (the inner process of the double
// fork, written to `dir`/inner.sh) waits for a sleep; the outer process traps no signal, the inner one
// writes term.txt at SIGTERM and ends. Its pid goes to inner.txt, the command's process group to group.txt.
// A stop that missed it would end it by SIGKILL five seconds later, leaving no term.txt.
std::string leaving_command(const std::string& dir) {
  testsupport::write_file(dir + "/inner.sh",
                          "trap 'echo TERM > " + dir + "/term.txt; exit 0' TERM\nsleep 600 & wait\n");
  return "read -r _ _ _ _ group _ < /proc/$$/stat; echo $group > " + dir + "/group.txt; " +
         "setsid sh -c 'sh " + dir + "/inner.sh & echo $! > " + dir +
         "/inner.txt; wait' > /dev/null 2>&1 < /dev/null &";
}

// A process of this test's that joins the process group `group` and ignores SIGTERM: not the call's work
// (no child of its supervisor, so nothing waits for it), it is reached only by what the call's group is
// sent. A supervisor whose grace ran out sends the group SIGKILL; a stop that ended at the SIGTERM leaves
// it running. -1 when it could not join the group.
class GroupWitness {
 public:
  explicit GroupWitness(int group) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGTERM, SIG_IGN);
      const char joined = ::setpgid(0, group) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &joined, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char joined = 'n';
    if (pid_ < 0 || ::read(ready[0], &joined, 1) != 1 || joined != 'y') end();
    ::close(ready[0]);
  }
  ~GroupWitness() { end(); }
  GroupWitness(const GroupWitness&) = delete;
  GroupWitness& operator=(const GroupWitness&) = delete;
  bool joined() const { return pid_ > 0; }
  // Whether it still runs (nothing killed it).
  bool runs() const {
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

 private:
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  int pid_ = -1;
};

struct Ending {
  const char* name;
  bool by_signal;  // SIGINT while a second call runs; else that call ends at the test's go file, and exec
                   // after its last answer
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class SupervisedCall : public ::testing::TestWithParam<Ending> {};

// While what the first call left runs, its supervisor does nothing at all; when exec ends (by itself or by
// SIGINT), the left-over and its inner process end at the SIGTERM, and the supervisor with them, before
// the SIGKILL that five seconds of grace would send the call's group (which a witness of the test's, in the
// group, would not survive).
TEST_P(SupervisedCall, AStayingSupervisorSleepsAndTheOwnersEndReachesTheWholeCallAtOnce) {
  const Ending& c = GetParam();
  TempDir home, ws;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    model.push(testsupport::tool_call_reply("execute_command",
                                            json::object{{"command", leaving_command(ws.path())}}));
    model.push(testsupport::tool_call_reply(
        "execute_command",
        json::object{
            {"command", "echo busy > " + ws.file("busy") +
                            (c.by_signal ? "; sleep 600" : "; until [ -e go ]; do sleep 0.1; done")}}));
    model.push(testsupport::text_reply("Done."));
    testsupport::write_file(ws.file("prompt.txt"), "Run the commands");
    testsupport::EnvChanges env{{"HOME", home.path()}, {"CI", {}}};
    testsupport::clear_provider_keys(env);
    auto exec = co_await platform::run_blocking([&] {
      return std::make_unique<testsupport::Child>(
          std::vector<std::string>{testsupport::tarnwick_bin(), "exec", "--model", "fake/m", "--prompt-file",
                                   "prompt.txt"},
          env, ws.path(), ws.file("exec.log"));
    });
    const bool busy = co_await appears(ws.file("busy"), testsupport::kLoadedMachineBoundMs) &&
                      co_await appears(ws.file("inner.txt"), testsupport::kLoadedMachineBoundMs);
    EXPECT_TRUE(busy) << exec->output();
    if (!busy) co_return;
    const int inner = std::stoi(testsupport::read_file(ws.file("inner.txt")));
    const int supervisor = parent_of(parent_of(inner));
    EXPECT_EQ(testsupport::proc_file(supervisor, "comm"), "tw-supervisor\n");
    EXPECT_EQ(parent_of(supervisor), exec->pid());
    GroupWitness witness(std::stoi(testsupport::read_file(ws.file("group.txt"))));
    EXPECT_TRUE(witness.joined());
    const auto before = spent_by(supervisor);
    co_await platform::sleep_ms(2000);
    const auto after = spent_by(supervisor);
    EXPECT_EQ(after, before) << "wakeups, CPU ticks and reads of the staying supervisor";
    if (c.by_signal)
      EXPECT_EQ(::kill(exec->pid(), SIGINT), 0);
    else
      testsupport::write_file(ws.file("go"), "");
    const auto status =
        co_await platform::run_blocking([&] { return exec->wait(testsupport::kLoadedMachineBoundMs); });
    EXPECT_EQ(status, c.by_signal ? 130 : 0) << exec->output();
    // The inner process ended at the SIGTERM, and its supervisor ended then, not at the SIGKILL of its
    // grace: the witness in the call's group still runs once the supervisor is gone.
    EXPECT_EQ(testsupport::read_file(ws.file("term.txt")), "TERM\n") << exec->output();
    EXPECT_FALSE(testsupport::process_runs(inner));
    EXPECT_TRUE(testsupport::wait_until([&] { return !testsupport::process_runs(supervisor); }));
    EXPECT_TRUE(witness.runs()) << exec->output();
  });
}

INSTANTIATE_TEST_SUITE_P(Exec, SupervisedCall,
                         ::testing::Values(Ending{"EndsByItself", false}, Ending{"EndedBySigint", true}),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

bool runs_here(const std::vector<std::string>& argv) { return testsupport::run(argv).status == 0; }

// What is planted on the way to the private copy's folder, set up by a shell command in the home (the
// folder $E lies outside it), and what the failed call then tells the model. (The product folder itself is
// not planted here: the home's settings in it are read as the user set them up, another user's folder
// included, which the settings' own checks refuse first.)
struct Planted {
  const char* name;
  const char* setup;
  const char* said;  // empty: the call runs from the copy, the folder at 0700
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

class SupervisedCallPrivateCopy : public ::testing::TestWithParam<Planted> {};

// Where no memory file may be executed (vm.memfd_noexec=2 in a pid namespace of its own), the copy's folders
// are walked from the home: a link or another user's folder on the way, or a copy folder others may write,
// is refused with the folder and the reason named, and nothing is written where the link leads.
TEST_P(SupervisedCallPrivateCopy, TheFoldersAreWalkedFromTheHomeWithoutFollowingALink) {
  const Planted& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  if (!fs::exists("/proc/sys/vm/memfd_noexec")) GTEST_SKIP() << "this kernel has no vm.memfd_noexec";
  if (!runs_here({"unshare", "-pf", "--mount-proc", "sh", "-c", "echo 2 > /proc/sys/vm/memfd_noexec"}))
    GTEST_SKIP() << "vm.memfd_noexec cannot be set in a pid namespace here";
  TempDir home, ws, elsewhere;
  RunOptions setup;
  setup.cwd = home.path();
  ASSERT_EQ(testsupport::run({"sh", "-c", "E=" + elsewhere.path() + "; " + c.setup}, setup).status, 0);
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    model.push(testsupport::tool_call_reply("execute_command",
                                            json::object{{"command", "echo ran > " + ws.file("ran.txt")}}));
    model.push(testsupport::text_reply("Done."));
    testsupport::write_file(ws.file("prompt.txt"), "Run the command");
    RunOptions options = testsupport::home_options(home.path(), ws.path());
    options.env["CI"] = std::nullopt;
    const std::string first = "echo 2 > /proc/sys/vm/memfd_noexec && exec " + testsupport::tarnwick_bin() +
                              " exec --model fake/m --prompt-file prompt.txt";
    const auto result = co_await platform::run_blocking([&] {
      return testsupport::run({"unshare", "-pf", "--kill-child", "--mount-proc", "sh", "-c", first}, options);
    });
    std::string sent;
    for (const auto& request : model.requests()) sent += request.body;
    if (std::string(c.said).empty()) {
      EXPECT_EQ(testsupport::read_file(ws.file("ran.txt")), "ran\n") << result.out << result.err << sent;
      const fs::path folder = home.path() + "/.ostrane/products/tarnwick/supervisor";
      EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all);
    } else {
      EXPECT_FALSE(fs::exists(ws.file("ran.txt")));
      EXPECT_NE(sent.find(c.said), std::string::npos) << result.out << result.err << sent;
    }
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere.path()))
      EXPECT_EQ(entry.path().filename().string().find("tw-supervisor"), std::string::npos)
          << entry.path() << ": the copy was written where a link led";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Walk, SupervisedCallPrivateCopy,
    ::testing::Values(
        Planted{"AFolderOnTheWayIsALink", "mkdir .ostrane && ln -s $E .ostrane/products",
                "/.ostrane/products is left alone: it is a symbolic link"},
        Planted{"TheCopyFolderIsAnotherUsers",
                "mkdir -p .ostrane/products/tarnwick/supervisor && chown 65534 "
                ".ostrane/products/tarnwick/supervisor",
                "/tarnwick/supervisor is left alone: it belongs to another user"},
        Planted{"TheCopyFolderIsALink",
                "mkdir -p .ostrane/products/tarnwick && ln -s $E .ostrane/products/tarnwick/supervisor",
                "/tarnwick/supervisor is left alone: it is a symbolic link"},
        Planted{"OthersMayWriteTheCopyFolder",
                "mkdir -p .ostrane/products/tarnwick/supervisor && chmod 0777 "
                ".ostrane/products/tarnwick/supervisor",
                "/tarnwick/supervisor is left alone: group or other users can write it"},
        Planted{"TheCopyFolderAt0755",
                "mkdir -p .ostrane/products/tarnwick/supervisor && chmod 0755 "
                ".ostrane/products/tarnwick/supervisor",
                ""}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace supervised_call
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
