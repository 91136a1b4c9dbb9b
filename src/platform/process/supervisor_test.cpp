// A child that dies with its parent takes every process it started with it: the parent is a helper run of
// this test binary that starts the child and is then killed with -9.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "support/child.hpp"
#include "support/pace.hpp"

namespace process = platform::process;
using platform::Task;

namespace {

constexpr const char* kHelperDir = "TW_SUPERVISOR_HELPER_DIR";
constexpr const char* kHelperMarker = "TW_SUPERVISOR_HELPER_MARKER";

bool eventually(const std::function<bool()>& ok, int ms = testsupport::kLoadedMachineBoundMs) {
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

// Each form forks a process that waits for the test's word (a file go.txt, which a test writes once the
// tree it ended should be gone) and then appends its name to late.txt: a process that outlived its end
// writes, however slowly the machine ended the others. ready.txt is written once the process of a session
// of its own has left the command's group and the one that ignores SIGTERM has set its trap.
constexpr const char* kScript =
    "w() { until [ -e go.txt ]; do sleep 0.05; done; }; "
    "(w; echo plain >> late.txt) & "
    "setsid sh -c ': > left-the-group.txt; until [ -e go.txt ]; do sleep 0.05; done; "
    "echo own-session >> late.txt' & "
    "( (w; echo double-forked >> late.txt) & ); "
    "(trap '' 15 1; : > ignores.txt; w; echo ignores-signal-15 >> late.txt) & "
    "until [ -e left-the-group.txt ] && [ -e ignores.txt ]; do sleep 0.01; done; "
    "echo ready > ready.txt; w; echo command >> late.txt";

// Gives the script's processes their word, then as long as a survivor would take to write its line.
void say_go(const std::filesystem::path& dir) {
  std::ofstream(dir / "go.txt") << "go\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// Run as a child by the test below, the parent it kills: starts the script as a child that dies with it, in
// the folder the test names, then waits to be killed.
TEST(SupervisorChild, ParentOfTheKilledTree) {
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
  o.argv = {"helper", "--gtest_filter=SupervisorChild.ParentOfTheKilledTree"};
  o.env = {{kHelperDir, dir.string()}, {kHelperMarker, marker}};
  o.unset_env = {"CI"};
  o.out = process::Stdio::Null;
  platform::block_on([](process::Options o, std::filesystem::path dir, std::string marker) -> Task<void> {
    auto helper = co_await process::Child::start(std::move(o));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready.txt"); }));
    EXPECT_EQ(process::markers_in_use({marker}).size(), 1u);
    helper->kill(SIGKILL);
    EXPECT_EQ(co_await helper->wait(), 128 + SIGKILL);
    helper->reap();
  }(std::move(o), dir, marker));
  EXPECT_TRUE(eventually([&] { return process::markers_in_use({marker}).empty(); }));
  say_go(dir);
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

// The supervisor holds nothing of the command's while the call runs (not its streams, not a file of this
// process's, even one not marked close-on-exec, which the command inherits as any child would): its one
// descriptor is its report pipe, which is none of the command's.
TEST(Supervisor, HoldsNoDescriptor) {
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 0);
  process::Options o;
  o.program = "sleep";
  o.argv = {"sleep", "30"};
  o.out = process::Stdio::Pipe;
  o.die_with_parent = true;
  platform::block_on([](process::Options o, int inherited) -> Task<void> {
    auto child = co_await process::Child::start(std::move(o));
    const int supervisor = parent_of(child->pid());
    auto descriptors = [](int pid) {
      std::vector<std::string> out;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        out.push_back(entry.path().filename().string());
      std::sort(out.begin(), out.end());
      return out;
    };
    // The supervisor opens entries of /proc only when something happens (a child ends, a stop): what it
    // holds is what it holds between those moments.
    std::vector<std::string> held;
    EXPECT_TRUE(eventually([&] {
      held = descriptors(supervisor);
      return held.size() == 1;
    })) << held.size();
    if (held.empty()) co_return;
    const auto link = [](int pid, const std::string& fd) {
      std::error_code gone;  // a descriptor closed since the listing
      return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, gone).string();
    };
    const std::string report = link(supervisor, held.front());
    EXPECT_TRUE(report.starts_with("pipe:")) << report;
    for (const auto& fd : descriptors(child->pid())) EXPECT_NE(link(child->pid(), fd), report) << fd;
    const auto command = descriptors(child->pid());
    EXPECT_NE(std::find(command.begin(), command.end(), std::to_string(inherited)), command.end());
    child->kill(SIGKILL);
    co_await child->wait();
    child->close_pipes();
    child->reap();
  }(std::move(o), inherited));
  ::close(inherited);
}

// What a command leaves running when it ends is still this process's work: the command's end is its
// status at once, its supervisor stays and collects what it adopted, and the bounded stop of every child
// ends the left-over with SIGTERM (and the supervisor with it). The left-over writes term.txt at the SIGTERM
// and ends: a stop that did not reach it with SIGTERM would end it by the SIGKILL of the supervisor's
// grace, leaving no term.txt.
TEST(Supervisor, WhatTheCommandLeftStaysUntilTheBoundedStop) {
  const auto dir = std::filesystem::temp_directory_path() / ("tw-left-over-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  process::Options o;
  o.program = "sh";
  o.argv = {"sh", "-c",
            "sleep 0.2 > /dev/null & "
            "sh -c 'trap \"echo TERM > term.txt; exit 0\" TERM; sleep 600 & wait' > /dev/null & echo $!"};
  o.cwd = dir.string();
  o.out = process::Stdio::Pipe;
  o.die_with_parent = true;
  platform::block_on([](process::Options o, std::filesystem::path term) -> Task<void> {
    auto child = co_await process::Child::start(std::move(o));
    std::string out;
    platform::TaskGroup readers;
    readers.spawn(child->read_stdout([&out](std::string_view b) { out.append(b); }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await child->wait(), 0);
    co_await readers.wait();
    // Not held by the left-over's ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
    const int supervisor = parent_of(child->pid());
    child->reap();
    const int left = std::stoi(out);
    co_await platform::sleep_ms(600);
    EXPECT_TRUE(testsupport::process_runs(left));
    EXPECT_EQ(parent_of(left), supervisor);
    EXPECT_TRUE(testsupport::process_runs(supervisor));
    // Its one running child is the left-over.
    for (int pid : testsupport::children_of(supervisor)) EXPECT_EQ(pid, left);
    co_await process::stop_every_child();
    EXPECT_EQ(read_text(term), "TERM\n");
    EXPECT_FALSE(testsupport::process_runs(left));
    EXPECT_FALSE(testsupport::process_runs(supervisor));
  }(std::move(o), dir / "term.txt"));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

constexpr const char* kForcePid = "TW_SUPERVISOR_FORCE_PID";

// The number a file holds (0 while it holds none).
long number_in(const std::filesystem::path& path) {
  try {
    return std::stol(read_text(path));
  } catch (const std::exception&) {
    return 0;
  }
}

// Run as a child by the tests below, a parent that kills itself: starts the script as a child that dies
// with it (its supervisor given the number the test names in this pid namespace, when it names one), writes
// the command's process group to group.txt and its pid to command.txt once every form runs, and ends by
// SIGKILL.
TEST(SupervisorChild, ParentThatKillsItself) {
  const char* dir = std::getenv(kHelperDir);
  const char* marker = std::getenv(kHelperMarker);
  if (dir == nullptr || marker == nullptr) GTEST_SKIP() << "run by the tests below";
  auto start = [&](std::vector<std::string> argv) {
    process::Options o;
    o.program = argv.front();
    o.argv = std::move(argv);
    o.cwd = dir;
    o.in = o.out = o.err = process::Stdio::Null;
    o.env = {{std::string(process::kWorkMarkerVariable), marker}};
    o.die_with_parent = true;
    return platform::block_on(process::Child::start(o));
  };
  // The spawner's thread and the pool's worker exist after a first start; the next process made is the
  // supervisor.
  auto first = start({"true"});
  platform::block_on(first->wait());
  first->reap();
  if (const char* force = std::getenv(kForcePid)) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << std::stol(force) - 1 << "\n";
  }
  auto child = start({"sh", "-c", kScript});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(std::filesystem::path(dir) / "ready.txt"); }));
  std::ofstream(std::filesystem::path(dir) / "group.txt") << ::getpgid(child->pid()) << "\n";
  std::ofstream(std::filesystem::path(dir) / "command.txt") << child->pid() << "\n";
  ::kill(::getpid(), SIGKILL);
}

struct Sandbox {
  std::filesystem::path dir;
  std::string marker = process::new_work_marker();
  explicit Sandbox(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / ("tw-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Sandbox() {
    process::end_marked_processes({marker}, 2000);
    std::filesystem::remove_all(dir);
  }
  testsupport::EnvChanges env() const {
    return {{kHelperDir, dir.string()}, {kHelperMarker, marker}, {"CI", {}}};
  }
};

bool runs_here(const std::vector<std::string>& argv) {
  testsupport::Child probe(argv, {}, "/", "/dev/null");
  return probe.wait(testsupport::kLoadedMachineBoundMs) == 0;
}

// In a pid namespace that sees the /proc outside (`unshare --pid` without a /proc of its own), where /proc's
// numbers are not the ones the supervisor knows itself by. The supervisor's number in the namespace is
// forced to that of an outside process Q, which has a child P; a process V of the namespace gets P's
// number there. When the parent is killed, the call's tree ends whole, the processes that left its group
// included, and neither P (whose parent field in /proc reads the supervisor's own number) nor V (which
// P's number names in the namespace) is signalled.
TEST(Supervisor, InAPidNamespaceSeeingTheOuterProcTheWholeTreeEndsAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  if (!runs_here({"unshare", "--pid", "--fork", "true"})) GTEST_SKIP() << "unshare --pid does not work here";
  Sandbox box("supervisor-ns");
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::Child outer(
      {"sh", "-c",
       "for i in 1 2 3 4 5 6 7 8; do /bin/true; done; sleep 600 & echo $! > outer-child.txt; "
       "wait"},
      {}, box.dir.string(), (box.dir / "outer.log").string());
  ASSERT_TRUE(eventually([&] { return number_in(box.dir / "outer-child.txt") > 0; }));
  const long q = outer.pid();
  const long p = number_in(box.dir / "outer-child.txt");
  const std::string script =
      R"(echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid; sleep 600 & v=$!; echo $v > victim.txt; )"
      R"("$0" --gtest_filter=SupervisorChild.ParentThatKillsItself; sleep 1.5; )"
      R"(if kill -0 $v; then echo alive; else echo gone; fi > victim-after.txt; kill $v)";
  // The numbers are forced through ns_last_pid, so a thread the parent happens to start between the
  // supervisor's fork and the command's (a worker of the pool, on a loaded machine) takes the number meant
  // for the command, and the case is not the one meant: such a try is made again, in a folder of its own.
  for (int attempt = 1;; ++attempt) {
    Sandbox tried("supervisor-ns-" + std::to_string(attempt));
    auto env = tried.env();
    env[kForcePid] = std::to_string(q);
    testsupport::Child contained(
        {"unshare", "--pid", "--fork", "--kill-child", "sh", "-c", script, self, std::to_string(p)}, env,
        tried.dir.string(), (tried.dir / "contained.log").string());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(tried.dir / "victim-after.txt"); }))
        << read_text(tried.dir / "contained.log");
    if (number_in(tried.dir / "command.txt") != q + 1 && attempt < 3) continue;
    // The numbers were forced as meant: the supervisor's is Q's (the command, forked next, has the one
    // after), V's is P's.
    EXPECT_EQ(number_in(tried.dir / "command.txt"), q + 1) << read_text(tried.dir / "contained.log");
    EXPECT_EQ(number_in(tried.dir / "victim.txt"), p);
    EXPECT_TRUE(eventually([&] { return process::markers_in_use({tried.marker}).empty(); }));
    say_go(tried.dir);
    EXPECT_FALSE(std::filesystem::exists(tried.dir / "late.txt")) << read_text(tried.dir / "late.txt");
    EXPECT_EQ(read_text(tried.dir / "victim-after.txt"), "alive\n");
    EXPECT_TRUE(testsupport::process_runs(static_cast<int>(p)));
    EXPECT_TRUE(testsupport::process_runs(static_cast<int>(q)));
    break;
  }
  ::kill(static_cast<pid_t>(p), SIGKILL);
}

// Where /proc does not show the supervisor (here an empty folder in its place), the processes reparented to
// it cannot be told from others: the command's group ends, what left it (a process of a session of its own)
// runs on, nothing else is signalled, and the parent says so in one line.
TEST(Supervisor, WithoutProcTheCommandsGroupEndsAndTheParentSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (!runs_here({"unshare", "--mount", "true"})) GTEST_SKIP() << "unshare --mount does not work here";
  Sandbox box("supervisor-noproc");
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::Child parent(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       R"(mount -t tmpfs none /proc && exec "$0" --gtest_filter=SupervisorChild.ParentThatKillsItself)",
       self},
      box.env(), box.dir.string(), (box.dir / "parent.log").string());
  EXPECT_EQ(parent.wait(testsupport::kLoadedMachineBoundMs), 128 + SIGKILL) << parent.output();
  EXPECT_TRUE(std::filesystem::exists(box.dir / "command.txt"));
  // The word goes out once the command's group is gone; the process of a session of its own then writes
  // its line, and the others, had they outlived the group's end, would have written theirs.
  const auto group = static_cast<pid_t>(number_in(box.dir / "group.txt"));
  EXPECT_TRUE(eventually([&] { return group > 0 && ::kill(-group, 0) != 0 && errno == ESRCH; }));
  say_go(box.dir);
  EXPECT_TRUE(eventually([&] {
    return read_text(box.dir / "late.txt").find("own-session\n") != std::string::npos;
  })) << read_text(box.dir / "late.txt");
  EXPECT_EQ(read_text(box.dir / "late.txt"), "own-session\n");
  const auto log = parent.output();
  EXPECT_NE(log.find("/proc does not show this process"), std::string::npos) << log;
}

}  // namespace

namespace {

// What a process has spent so far: its context switches (each a wakeup), its CPU time in clock ticks, and
// its read calls.
struct Spent {
  long switches = -1;
  long cpu = -1;
  long reads = -1;
};

long field_after(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()));
}

Spent spent_by(int pid) {
  Spent out;
  const std::string status = testsupport::proc_file(pid, "status");
  const std::string stat = testsupport::proc_file(pid, "stat");
  if (status.empty() || stat.empty()) return out;
  out.switches = field_after(status, "\nvoluntary_ctxt_switches:") +
                 field_after(status, "\nnonvoluntary_ctxt_switches:");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  long utime = 0, stime = 0;
  for (int field = 3; field < 14; ++field) rest >> skip;
  rest >> utime >> stime;
  out.cpu = utime + stime;
  out.reads = field_after(testsupport::proc_file(pid, "io"), "syscr:");
  return out;
}

// Idle processes of no call, so many that a look at every process of the machine would show.
struct CrowdedHost {
  std::vector<pid_t> idle;
  explicit CrowdedHost(int count) {
    for (int i = 0; i < count; ++i) idle.push_back(testsupport::start_victim());
  }
  ~CrowdedHost() {
    for (pid_t pid : idle) ::kill(pid, SIGKILL);
    for (pid_t pid : idle) ::waitpid(pid, nullptr, 0);
  }
};

struct Quiet {
  const char* name;
  const char* script;  // run by sh -c
  bool command_ends;   // at once, leaving a process of a session of its own and that one's child
  int supervisor_end;  // its status, 128 + the signal that ended it
};

// How the ended child `pid` of this process ended (128 + the signal that ended it), leaving it waitable; -1
// while it runs.
int end_of_child(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return -1;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void PrintTo(const Quiet& c, std::ostream* os) { *os << c.name; }

class SupervisorSleeps : public ::testing::TestWithParam<Quiet> {};

// A supervisor sleeps while nothing happens, whether its command runs or what the command left does: no
// wakeup, no CPU, no read, however many processes the machine has; and the bounded stop reaches every
// process of the call at once, the child of a process that left the command's session too, so it ends in
// well under its five seconds of grace.
TEST_P(SupervisorSleeps, NoWakeupNoReadAndTheStopEndsAtOnce) {
  const Quiet& c = GetParam();
  CrowdedHost host(200);
  // A folder of this process's own for the script's ready.txt: the supervisor's other forms run these tests
  // in binaries of their own, at the same time.
  Sandbox box("supervisor-sleeps");
  process::Options o;
  o.program = "sh";
  o.argv = {"sh", "-c", c.script};
  o.cwd = box.dir.string();
  o.out = process::Stdio::Pipe;
  o.die_with_parent = true;
  platform::block_on([](process::Options o, Quiet c, std::filesystem::path term) -> Task<void> {
    auto child = co_await process::Child::start(std::move(o));
    std::string out;
    platform::TaskGroup readers;
    readers.spawn(child->read_stdout([&out](std::string_view b) { out.append(b); }));
    const int supervisor = parent_of(child->pid());
    if (c.command_ends) {
      EXPECT_EQ(co_await child->wait(), 0);
      co_await readers.wait();
    }
    co_await platform::sleep_ms(300);
    const Spent before = spent_by(supervisor);
    co_await platform::sleep_ms(2000);
    const Spent after = spent_by(supervisor);
    EXPECT_GE(before.switches, 0);
    EXPECT_EQ(after.switches, before.switches) << "wakeups";
    EXPECT_EQ(after.cpu, before.cpu) << "CPU ticks";
    EXPECT_EQ(after.reads, before.reads);
    // Its reads since it started: its start's own, none for each process of the machine.
    EXPECT_LT(after.reads, 40);
    const int inner = c.command_ends ? std::stoi(out) : 0;
    if (c.command_ends) EXPECT_TRUE(testsupport::process_runs(inner));
    co_await process::stop_every_child();
    // The SIGTERM reached the inner process, and the supervisor ended once its work had: the way the
    // command ended, not with the 128 + 9 of the SIGKILL its grace would have sent five seconds later.
    if (c.command_ends) EXPECT_EQ(read_text(term), "TERM\n");
    if (c.command_ends) EXPECT_FALSE(testsupport::process_runs(inner));
    EXPECT_FALSE(testsupport::process_runs(supervisor));
    EXPECT_EQ(end_of_child(supervisor), c.supervisor_end);
    if (!c.command_ends) co_await readers.wait();
    child->reap();
  }(std::move(o), c, box.dir / "term.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Supervisor, SupervisorSleeps,
    ::testing::Values(
        Quiet{"WhileTheCommandRuns", "sleep 30", false, 128 + SIGTERM},
        Quiet{"WhileWhatTheCommandLeftRuns",
              // The inner process writes term.txt at SIGTERM and ends.
              "printf 'trap \"echo TERM > term.txt; exit 0\" TERM\\nsleep 600 & wait\\n' > inner.sh; "
              "setsid sh -c 'sh inner.sh & echo $!; wait' > ready.txt 2>&1 < /dev/null & "
              "while [ ! -s ready.txt ]; do sleep 0.05; done; cat ready.txt; rm ready.txt",
              true, 0}),
    [](const ::testing::TestParamInfo<Quiet>& info) { return std::string(info.param.name); });

// A command that leaves nothing: its supervisor ends with it and has read nothing of the machine's
// processes (its counters read while it waits to be collected).
TEST(Supervisor, ACommandThatLeavesNothingCostsNoLookAtTheMachine) {
  CrowdedHost host(200);
  process::Options o;
  o.program = "sleep";
  o.argv = {"sleep", "0.3"};
  o.die_with_parent = true;
  platform::block_on([](process::Options o) -> Task<void> {
    auto child = co_await process::Child::start(std::move(o));
    const int supervisor = parent_of(child->pid());
    EXPECT_EQ(co_await child->wait(), 0);
    EXPECT_FALSE(testsupport::process_runs(supervisor));
    const Spent spent = spent_by(supervisor);
    EXPECT_GE(spent.reads, 0);
    EXPECT_LT(spent.reads, 20);
    child->reap();
  }(std::move(o)));
}

// The command starts with every signal at its default action and none blocked, whatever this process
// ignores (a real-time signal included).
TEST(Supervisor, TheCommandStartsWithEverySignalAtItsDefault) {
  const int ignored[] = {SIGINT, SIGUSR2, SIGRTMIN + 5};
  for (int signal : ignored) ::signal(signal, SIG_IGN);
  process::Options o;
  o.program = "sleep";
  o.argv = {"sleep", "30"};
  o.die_with_parent = true;
  platform::block_on([](process::Options o) -> Task<void> {
    auto child = co_await process::Child::start(std::move(o));
    const std::string status = testsupport::proc_file(child->pid(), "status");
    EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
    child->kill(SIGKILL);
    co_await child->wait();
    child->reap();
  }(std::move(o)));
  for (int signal : ignored) ::signal(signal, SIG_DFL);
}

}  // namespace

namespace {

constexpr const char* kLastPid = "TW_SUPERVISOR_LAST_PID";  // a descriptor of ns_last_pid
constexpr const char* kVictimMarker = "TW_SUPERVISOR_VICTIM_MARKER";

// Asks for `pid` as the next process's number in this pid namespace (through the ns_last_pid descriptor
// `fd`, or the file), then starts a victim in a session of its own, which carries `marker`; writes the
// victim's number to victim.txt in `dir` and gives it.
pid_t victim_numbered(int fd, long pid, const std::string& marker, const std::filesystem::path& dir) {
  const std::string last = std::to_string(pid - 1) + "\n";
  if (fd >= 0) {
    EXPECT_EQ(::pwrite(fd, last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
  } else {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << last;
  }
  const pid_t victim = testsupport::start_victim({{std::string(process::kWorkMarkerVariable), marker}});
  std::ofstream(dir / "victim.txt") << victim << "\n";
  return victim;
}

// Run as a child by the test below, in a pid namespace whose /proc is covered: starts a command that
// leaves a process of a session of its own and ends, then, its end known, asks for the command's number for
// a victim that starts a session, and ends by SIGKILL.
TEST(SupervisorChild, ParentOfAnEndedCommand) {
  const char* dir = std::getenv(kHelperDir);
  const char* last = std::getenv(kLastPid);
  const char* marker = std::getenv(kVictimMarker);
  if (dir == nullptr || last == nullptr || marker == nullptr) GTEST_SKIP() << "run by the test below";
  process::Options o;
  o.program = "sh";
  o.argv = {"sh", "-c", "setsid sleep 30 > /dev/null 2>&1 < /dev/null &"};
  o.cwd = dir;
  o.in = o.out = o.err = process::Stdio::Null;
  o.die_with_parent = true;
  auto child = platform::block_on(process::Child::start(o));
  EXPECT_EQ(platform::block_on(child->wait()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(std::filesystem::path(dir) / "command.txt") << child->pid() << "\n";
  victim_numbered(std::atoi(last), child->pid(), marker, dir);
  ::kill(::getpid(), SIGKILL);
}

// Where /proc does not show the supervisor, the command's zombie is still kept until the supervisor's last
// signal to the command's group: a process that starts a session when the command has ended cannot get the
// command's number, and the end of the work at its owner's death does not reach it.
TEST(Supervisor, WithoutProcTheCommandsNumberIsNotFreedBeforeItsGroupsLastSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "pid and mount namespaces need root";
  if (!runs_here({"unshare", "--pid", "--fork", "--mount", "true"}))
    GTEST_SKIP() << "unshare does not work here";
  Sandbox box("supervisor-freed-group");
  const std::string victim_marker = process::new_work_marker();
  auto env = box.env();
  env[kLastPid] = "9";
  env[kVictimMarker] = victim_marker;
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string script = R"(exec 9> /proc/sys/kernel/ns_last_pid && mount -t tmpfs none /proc && )"
                             R"({ "$0" --gtest_filter=SupervisorChild.ParentOfAnEndedCommand; sleep 30; })";
  testsupport::Child contained({"unshare", "--pid", "--fork", "--kill-child", "--mount", "--propagation",
                                "private", "sh", "-c", script, self},
                               env, box.dir.string(), (box.dir / "contained.log").string());
  ASSERT_TRUE(eventually([&] { return number_in(box.dir / "victim.txt") > 0; }))
      << read_text(box.dir / "contained.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(number_in(box.dir / "victim.txt"), number_in(box.dir / "command.txt"));
  EXPECT_EQ(process::markers_in_use({victim_marker}).size(), 1u) << read_text(box.dir / "contained.log");
  process::end_marked_processes({victim_marker}, 2000);
}

// Run as a child by the test below, the first process of a pid namespace with a /proc of its own: a child
// whose supervisor has ended (its command collected, the supervisor not yet), its command's number given to
// a victim that starts a session, then the child's group signalled; writes whether the victim lives.
TEST(SupervisorChild, StarterOfAnEndedChild) {
  const char* dir = std::getenv(kHelperDir);
  const char* marker = std::getenv(kVictimMarker);
  if (dir == nullptr || marker == nullptr || std::getenv(kLastPid) != nullptr)
    GTEST_SKIP() << "run by the test below";
  process::Options o;
  o.program = "true";
  o.die_with_parent = true;
  auto child = platform::block_on(process::Child::start(o));
  EXPECT_EQ(platform::block_on(child->wait()), 0);
  std::ofstream(std::filesystem::path(dir) / "command.txt") << child->pid() << "\n";
  const pid_t victim = victim_numbered(-1, child->pid(), marker, dir);
  child->kill_group(SIGKILL);
  EXPECT_EQ(child->kill(SIGKILL), ESRCH);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::ofstream(std::filesystem::path(dir) / "victim-after.txt")
      << (testsupport::process_runs(victim) ? "alive" : "gone") << "\n";
  child->reap();
  ::kill(victim, SIGKILL);
}

// A signal this process sends to a supervised child's group goes through the child's supervisor, never by
// the number: once the supervisor has collected the command, the number may belong to another process.
TEST(Supervisor, AGroupSignalAfterTheCommandWasCollectedReachesNoOtherProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  if (!runs_here({"unshare", "--pid", "--fork", "--mount-proc", "true"}))
    GTEST_SKIP() << "unshare --pid does not work here";
  Sandbox box("supervisor-starter-signal");
  auto env = box.env();
  env[kVictimMarker] = process::new_work_marker();
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  testsupport::Child contained({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", self,
                                "--gtest_filter=SupervisorChild.StarterOfAnEndedChild"},
                               env, box.dir.string(), (box.dir / "contained.log").string());
  EXPECT_EQ(contained.wait(testsupport::kLoadedMachineBoundMs), 0) << contained.output();
  // The victim got the command's number, as asked: the signal could have reached it.
  EXPECT_EQ(number_in(box.dir / "victim.txt"), number_in(box.dir / "command.txt"));
  EXPECT_EQ(read_text(box.dir / "victim-after.txt"), "alive\n") << contained.output();
}

}  // namespace
