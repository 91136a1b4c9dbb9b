// What the agent's commands start, watched to their end against the built executable in a pid namespace of
// its own: nothing a call started stays a zombie, whether the namespace's first process collects nothing
// (a container's `sleep` as its first process) or tarnwick itself is that first process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A namespace of its own: the end-to-end tests build as unity units, whose anonymous namespaces are one.
namespace supervised_work {
namespace {

using namespace testsupport::e2e;

bool runs_here(const std::vector<std::string>& argv) { return testsupport::run(argv).status == 0; }

std::string link_of(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// The processes named `name` whose parent is a process of the pid namespace that process `member` is in:
// the zombies among them, or those still alive.
int in_namespace_of(int member, const std::string& name, bool zombies) {
  const std::string ns = link_of("/proc/" + std::to_string(member) + "/ns/pid");
  if (ns.empty()) return -1;
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (auto* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testsupport::proc_file(std::stoi(pid), "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = '?';
    int parent = 0;
    rest >> state >> parent;
    if ((state == 'Z') != zombies || stat.substr(open + 1, close - open - 1) != name) continue;
    if (link_of("/proc/" + std::to_string(parent) + "/ns/pid") == ns) ++count;
  }
  ::closedir(proc);
  return count;
}

// The calls: a plain one, one that leaves a child in the background, a double-forked one in a session of
// its own, a failing one, one that kills its own shell, one that waits for its two children; then one that
// says the six are done and keeps tarnwick running while the test looks.
std::vector<std::string> calls(const std::string& dir) {
  return {"echo plain",
          "sleep 0.5 &",
          "sh -c '(setsid sleep 0.7 &)'",
          "exit 3",
          "kill -KILL $$",
          "sleep 0.3 & sleep 0.3 & wait",
          "touch " + dir + "/counting; sleep 4"};
}

struct FirstProcess {
  const char* name;
  bool tarnwick_is_first;  // else a `sleep 300` that collects nothing is, and tarnwick its child
};

void PrintTo(const FirstProcess& c, std::ostream* os) { *os << c.name; }

class SupervisedWork : public ::testing::TestWithParam<FirstProcess> {};

TEST_P(SupervisedWork, NothingACallStartedStaysAZombie) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  if (!runs_here({"unshare", "-pf", "--mount-proc", "true"}))
    GTEST_SKIP() << "unshare -pf does not work here";
  const FirstProcess& c = GetParam();
  TempDir home, ws;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    for (const auto& call : calls(ws.path()))
      model.push(testsupport::tool_call_reply("execute_command", json::object{{"command", call}}));
    model.push(testsupport::text_reply("Done."));
    testsupport::write_file(ws.file("prompt.txt"), "Run the commands");
    const std::string exec = testsupport::tarnwick_bin() + " exec --model fake/m --prompt-file prompt.txt";
    const std::string first = c.tarnwick_is_first ? "exec " + exec : exec + " > tw.log 2>&1 & exec sleep 300";
    testsupport::EnvChanges env{{"HOME", home.path()}, {"CI", "true"}};
    testsupport::clear_provider_keys(env);
    auto ns = co_await platform::run_blocking([&] {
      return std::make_unique<testsupport::Child>(
          std::vector<std::string>{"unshare", "-pf", "--kill-child", "--mount-proc", "sh", "-c", first}, env,
          ws.path(), ws.file("out.log"));
    });
    bool counting = false;
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs && !counting; waited += 100) {
      counting = fs::exists(ws.file("counting"));
      if (!counting) co_await platform::sleep_ms(100);
    }
    EXPECT_TRUE(counting) << ns->output() << testsupport::read_file(ws.file("tw.log"));
    if (counting) {
      // Once every sleep the calls left behind has ended (only the last call's own may still run), each is
      // collected: a zombie that stays is still one at a hung run's bound.
      const auto inside = testsupport::children_of(ns->pid());
      EXPECT_EQ(inside.size(), 1U);
      if (!inside.empty()) {
        const int member = inside.front();
        const bool ended = co_await platform::run_blocking([&] {
          return testsupport::wait_until([&] { return in_namespace_of(member, "sleep", false) <= 1; });
        });
        EXPECT_TRUE(ended) << "the sleeps the calls left behind still run";
        const bool collected = co_await platform::run_blocking([&] {
          return testsupport::wait_until([&] { return in_namespace_of(member, "sleep", true) == 0; });
        });
        EXPECT_TRUE(collected) << in_namespace_of(member, "sleep", true) << " zombies";
      }
    }
    co_await platform::run_blocking([&] { ns->stop(); });
  });
}

INSTANTIATE_TEST_SUITE_P(PidNamespace, SupervisedWork,
                         ::testing::Values(FirstProcess{"UnderAFirstProcessThatCollectsNothing", false},
                                           FirstProcess{"TarnwickAsTheFirstProcess", true}),
                         [](const ::testing::TestParamInfo<FirstProcess>& info) {
                           return std::string(info.param.name);
                         });

// Where the system lets no memory file be executed (vm.memfd_noexec=2, set in a pid namespace of its own),
// the supervisor starts from its private copy under the home, 0700, and says so once; the call runs.
TEST(SupervisedWorkWithoutExecutableMemory, TheCallRunsFromThePrivateCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  if (!fs::exists("/proc/sys/vm/memfd_noexec")) GTEST_SKIP() << "this kernel has no vm.memfd_noexec";
  if (!runs_here({"unshare", "-pf", "--mount-proc", "sh", "-c", "echo 2 > /proc/sys/vm/memfd_noexec"}))
    GTEST_SKIP() << "vm.memfd_noexec cannot be set in a pid namespace here";
  TempDir home, ws;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    testsupport::write_fake_providers(home.path(), model.url() + "/v1");
    for (int call = 1; call <= 2; ++call)
      model.push(testsupport::tool_call_reply(
          "execute_command", json::object{{"command", "echo ran >> " + ws.file("ran.txt")}}));
    model.push(testsupport::text_reply("Done."));
    testsupport::write_file(ws.file("prompt.txt"), "Run the command");
    RunOptions options = testsupport::home_options(home.path(), ws.path());
    options.env["CI"] = "true";
    const std::string first = "echo 2 > /proc/sys/vm/memfd_noexec && exec " + testsupport::tarnwick_bin() +
                              " exec --model fake/m --prompt-file prompt.txt";
    const auto result = co_await platform::run_blocking([&] {
      return testsupport::run({"unshare", "-pf", "--kill-child", "--mount-proc", "sh", "-c", first}, options);
    });
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(testsupport::read_file(ws.file("ran.txt")), "ran\nran\n") << result.out << result.err;
    const std::string said = result.out + result.err;
    const auto at = said.find("private copy");
    EXPECT_NE(at, std::string::npos) << said;
    if (at != std::string::npos) EXPECT_EQ(said.find("private copy", at + 1), std::string::npos) << said;
    EXPECT_EQ(said.find("spawn 'sh'"), std::string::npos) << said;
    const fs::path folder = home.path() + "/.ostrane/products/tarnwick/supervisor";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      EXPECT_EQ(entry.status().permissions(), fs::perms::owner_all) << entry.path();
    EXPECT_FALSE(ec) << ec.message();
  });
}

// Where /proc is hidden (an empty file system in its place), the daemon's failure to start names /proc.
TEST(SupervisedWorkWithoutProc, TheDaemonsFailureNamesProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (!runs_here({"unshare", "--mount", "true"})) GTEST_SKIP() << "unshare --mount does not work here";
  TempDir home, ws;
  RunOptions options = testsupport::home_options(home.path(), ws.path());
  options.env["OPENAI_API_KEY"] = "sk-test";
  const std::string hidden =
      "mount -t tmpfs none /proc && exec " + testsupport::tarnwick_bin() + " daemon --port 0";
  const auto result =
      testsupport::run({"unshare", "--mount", "--propagation", "private", "sh", "-c", hidden}, options);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_NE((result.out + result.err).find("/proc"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace supervised_work
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
