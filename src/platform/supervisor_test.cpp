// A child that dies with its parent takes every process it started with it: the parent is a helper run of
// this test binary that starts the child and is then killed with -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace process = platform::process;
using platform::Task;

namespace {

constexpr const char* kHelperDir = "TW_SUPERVISOR_HELPER_DIR";
constexpr const char* kHelperMarker = "TW_SUPERVISOR_HELPER_MARKER";

bool eventually(const std::function<bool()>& ok, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each form forks a process that waits 1 s and then appends its name to late.txt.
constexpr const char* kScript =
    "(sleep 1; echo plain >> late.txt) & "
    "setsid sh -c 'sleep 1; echo own-session >> late.txt' & "
    "( (sleep 1; echo double-forked >> late.txt) & ); "
    "(trap '' 15 1; sleep 1; echo ignores-signal-15 >> late.txt) & "
    "sleep 0.2; echo ready > ready.txt; sleep 1; echo command >> late.txt";

// Run as a child by the test below, the parent it kills: starts the script as a child that dies with it, in
// the folder the test names, then waits to be killed.
TEST(Supervisor, ParentOfTheKilledTree) {
  const char* dir = std::getenv(kHelperDir);
  const char* marker = std::getenv(kHelperMarker);
  if (dir == nullptr || marker == nullptr) GTEST_SKIP() << "run by Supervisor.KilledParentEndsTheWholeTree";
  process::Options o;
  o.program = "sh";
  o.argv = {"sh", "-c", kScript};
  o.cwd = dir;
  o.in = process::Stdio::Null;
  o.env = {{std::string(process::kWorkMarkerVariable), marker}};
  o.die_with_parent = true;
  auto child = platform::block_on(process::Child::start(o));
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(Supervisor, KilledParentEndsTheWholeTree) {
  auto dir = std::filesystem::temp_directory_path() / ("tw-supervisor-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto marker = process::new_work_marker();
  process::Options o;
  o.program = "/proc/self/exe";
  o.argv = {"helper", "--gtest_filter=Supervisor.ParentOfTheKilledTree"};
  o.env = {{kHelperDir, dir.string()}, {kHelperMarker, marker}};
  o.unset_env = {"CI"};
  o.out = process::Stdio::Null;
  platform::block_on([](process::Options o, std::filesystem::path dir, std::string marker) -> Task<void> {
    auto helper = co_await process::Child::start(std::move(o));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready.txt"); }, 10000));
    EXPECT_EQ(process::markers_in_use({marker}).size(), 1u);
    helper->kill(SIGKILL);
    EXPECT_EQ(co_await helper->wait(), 128 + SIGKILL);
    helper->reap();
  }(std::move(o), dir, marker));
  EXPECT_TRUE(eventually([&] { return process::markers_in_use({marker}).empty(); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(dir / "late.txt")) << read_text(dir / "late.txt");
  process::end_marked_processes({marker}, 2000);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The parent of `pid`, from /proc/<pid>/stat.
int parent_of(int pid) {
  auto text = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// A signal sent to the supervisor itself (whoever sends it, by the pid they see as this process's child)
// reaches the command, and the command's end by it is the child's status.
TEST(Supervisor, SignalToTheSupervisorReachesTheCommand) {
  for (int signal : {SIGTERM, SIGINT, SIGUSR1}) {
    process::Options o;
    o.program = "sleep";
    o.argv = {"sleep", "30"};
    o.die_with_parent = true;
    int status = platform::block_on([](process::Options o, int signal) -> Task<int> {
      auto child = co_await process::Child::start(std::move(o));
      const int supervisor = parent_of(child->pid());
      EXPECT_NE(supervisor, ::getpid());
      EXPECT_EQ(read_text("/proc/" + std::to_string(supervisor) + "/comm"), "tw-supervisor\n");
      ::kill(supervisor, signal);
      int status = co_await child->wait();
      child->reap();
      co_return status;
    }(std::move(o), signal));
    EXPECT_EQ(status, 128 + signal) << signal;
  }
}

}  // namespace
