#include "scrivel/journal/claimant.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"
#include "support/pace.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

// Every claim this binary's tests make keeps its lock file under a temporary home, never the user's.
class TemporaryHome : public ::testing::Environment {
 public:
  void SetUp() override {
    // Under TMPDIR when one is set: a test that starts this binary as a child and kills it gives it a folder
    // of its own to leave this home in.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/claimant-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::string dir_;
};

[[maybe_unused]] ::testing::Environment* const temporary_home =
    ::testing::AddGlobalTestEnvironment(new TemporaryHome);

json::object receipt_of(json::value claimant) {
  json::object receipt{{"status", "runtime-claimed"}};
  if (!claimant.is_null()) receipt["claimant"] = std::move(claimant);
  return receipt;
}

// A receipt whose claimant is known by the lock `lock` and a pid that names no process.
json::object named(const std::string& lock) {
  return receipt_of(json::object{{"pid", 999999999}, {"start_time", 1}, {"lock", lock}});
}

// A child that holds the lock of `path` (created 0600 when missing) until it is killed.
pid_t hold_lock(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  (void)::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return holder;
}

// `sleep 300` in a session of its own (as `setsid sleep 300` starts it), carrying `marker` when one is given
// and nothing else in its environment.
pid_t victim(const std::string& marker = "") {
  // The environment is made before the fork: the child of a process with threads only execs.
  std::string entry = std::string(platform::process::kWorkMarkerVariable) + "=" + marker;
  char* envp[] = {marker.empty() ? nullptr : entry.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execle("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  return pid;
}

bool runs(pid_t pid) { return platform::process::start_time_of(pid).has_value(); }

// Whether `pid` runs the program victim() execs: from then on its environment is the one it was given.
bool execed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return args == std::string(
                     "sleep\0"
                     "300\0",
                     10);
}

// Waits until the child `pid` has exited, leaving it a zombie (not collected).
void wait_until_zombie(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void write_record(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The claimant is this process, a process with this pid but another start time (a reused pid), a child
// that has exited and been reaped, one that has exited and is not reaped yet (a zombie), and no claimant.
TEST(Claimant, LivenessIsPidAndStartTime) {
  auto self = this_process_claimant();
  ASSERT_GT(self.at("start_time").as_int64(), 0);
  auto reused = self;
  reused["start_time"] = self.at("start_time").as_int64() + 1;

  pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  auto zombie_start = process_start_time(zombie);  // may already be a zombie
  pid_t reaped = ::fork();
  ASSERT_GE(reaped, 0);
  if (reaped == 0) ::_exit(0);
  auto reaped_start = process_start_time(reaped).value_or(1);
  ::waitpid(reaped, nullptr, 0);
  wait_until_zombie(zombie);

  struct Case {
    const char* name;
    json::value claimant;
    bool alive;
    bool ours;
  };
  const Case cases[] = {
      {"this process", self, true, true},
      {"reused pid", reused, false, false},
      {"reaped child", json::object{{"pid", reaped}, {"start_time", reaped_start}}, false, false},
      {"zombie child", json::object{{"pid", zombie}, {"start_time", zombie_start.value_or(1)}}, false, false},
      {"no claimant", nullptr, false, false},
      {"pid zero", json::object{{"pid", 0}, {"start_time", 0}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = receipt_of(c.claimant);
    EXPECT_EQ(claimant_alive(receipt, ""), c.alive);
    EXPECT_EQ(claimed_by_this_process(json::value(receipt)), c.ours);
  }
  ::waitpid(zombie, nullptr, 0);
}

// A claimant named by its lock is alive while some process holds that file in the home's claimant folder,
// whatever its pid says. The receipt names the file by name only; a name that is not there, a link, or a
// file others may write is not believed, and the pid and start time decide.
TEST(Claimant, LivenessIsTheLockInTheHomeFolder) {
  auto own = runtime_claimant("");
  ASSERT_TRUE(own.contains("lock"));
  const std::string own_name(own.at("lock").as_string());
  EXPECT_EQ(runtime_claimant("").at("lock"), own.at("lock"));
  const auto dir = claimants_dir();
  ASSERT_TRUE(dir.ends_with("/.ostrane/products/tarnwick/scrivel/claimants")) << dir;
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/" + own_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  pid_t holder = hold_lock(dir + "/other.lock");
  ASSERT_GT(holder, 0);
  pid_t shared = hold_lock(dir + "/shared.lock");
  ASSERT_GT(shared, 0);
  ::chmod((dir + "/shared.lock").c_str(), 0666);
  std::filesystem::create_symlink(dir + "/other.lock", dir + "/link.lock");
  auto self_named = [&](const std::string& lock) {
    auto receipt = receipt_of(this_process_claimant());
    receipt["claimant"].as_object()["lock"] = lock;
    return receipt;
  };

  struct Case {
    const char* name;
    json::object receipt;
    bool alive;
    bool ours;
  };
  const Case cases[] = {
      {"own lock", named(own_name), true, true},
      {"a lock another process holds", named("other.lock"), true, false},
      {"a whole path: its file name", named("/elsewhere/books/b1/other.lock"), true, false},
      {"a name not there, a pid that does not run", named("missing.lock"), false, false},
      {"a name not there, this process's pid", self_named("missing.lock"), true, false},
      {"a link", named("link.lock"), false, false},
      {"a file others may write", named("shared.lock"), false, false},
      {"a name leaving the folder", named(".."), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimant_alive(c.receipt, ""), c.alive);
    EXPECT_EQ(claimed_by_this_process(json::value(c.receipt)), c.ours);
  }

  end(holder);
  end(shared);
  EXPECT_FALSE(claimant_alive(named("other.lock"), ""));
  // The dead claimant's file goes; the own lock and a file others may write are never touched.
  end_dead_claimant_processes(named("other.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/other.lock"));
  end_dead_claimant_processes(named("shared.lock"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/shared.lock"));
  end_dead_claimant_processes(named(own_name));
  EXPECT_TRUE(claimant_alive(named(own_name), ""));
  std::filesystem::remove(dir + "/shared.lock");
  std::filesystem::remove(dir + "/link.lock");
}

// A claimant named by a liveness file is alive while some open of that file in the book's liveness folder
// holds its lock, whatever its pid says (across homes and pid namespaces the pid says nothing). A name not
// there, of another form, leaving the folder, a link, a pipe or a folder by a good name: all dead, none of
// them blocks, and a liveness file nobody holds is removed when a claimant first makes its own there.
TEST(Claimant, LivenessIsTheLockInTheBook) {
  char tmpl[] = "/tmp/claimant-book-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const auto scrivel = root + "/scrivel";
  const auto live = scrivel + "/live";
  std::filesystem::create_directories(scrivel + "/sessions/s1");
  std::filesystem::create_directories(live);
  const auto journal = scrivel + "/sessions/s1/journal.jsonl";
  const std::string stale = std::string(24, 'a') + ".live";
  write_record(live + "/" + stale, "", 0644);
  const std::string other = std::string(24, 'b') + ".live";
  pid_t holder = hold_lock(live + "/" + other);
  ASSERT_GT(holder, 0);

  auto own = runtime_claimant(journal);
  ASSERT_TRUE(own.contains("liveness"));
  const std::string own_name(own.at("liveness").as_string());
  EXPECT_EQ(runtime_claimant(journal).at("liveness"), own.at("liveness"));
  EXPECT_FALSE(std::filesystem::exists(live + "/" + stale)) << "a file nobody holds stays";
  EXPECT_TRUE(std::filesystem::exists(live + "/" + other)) << "a held file went";
  struct stat st{};
  ASSERT_EQ(::stat((live + "/" + own_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);

  const std::string planted = std::string(24, 'c') + ".live";
  write_record(live + "/" + planted, "{\"pid\":1}\n", 0644);
  const std::string link = std::string(24, 'd') + ".live";
  std::filesystem::create_symlink(live + "/" + other, live + "/" + link);
  const std::string fifo = std::string(24, 'e') + ".live";
  ASSERT_EQ(::mkfifo((live + "/" + fifo).c_str(), 0644), 0);
  const std::string folder = std::string(24, 'f') + ".live";
  std::filesystem::create_directory(live + "/" + folder);
  auto with = [](json::value liveness) {
    auto receipt = named("missing.lock");
    receipt["claimant"].as_object()["liveness"] = std::move(liveness);
    return receipt;
  };
  struct Case {
    const char* name;
    json::object receipt;
    bool alive;
    bool ours;
  };
  const Case cases[] = {
      {"own file", with(own.at("liveness")), true, true},
      {"a file another process holds", with(json::value(other)), true, false},
      {"a planted file nobody holds", with(json::value(planted)), false, false},
      {"a name not there", with(json::value(std::string(24, '0') + ".live")), false, false},
      {"a link to a held file", with(json::value(link)), false, false},
      {"a pipe", with(json::value(fifo)), false, false},
      {"a folder", with(json::value(folder)), false, false},
      {"..", with(json::value("..")), false, false},
      {"an absolute path", with(json::value(live + "/" + other)), false, false},
      {"a name leaving the folder", with(json::value("../live/" + other)), false, false},
      {"empty", with(json::value("")), false, false},
      {"a NUL inside", with(json::value(std::string(other).insert(3, 1, '\0'))), false, false},
      {"very long", with(json::value(std::string(100000, 'a') + ".live")), false, false},
      {"not a string", with(json::value(5)), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimant_alive(c.receipt, journal), c.alive);
    EXPECT_EQ(claimed_by_this_process(json::value(c.receipt)), c.ours);
  }
  // The receipt's liveness decides, not a pid that runs.
  auto self_named = receipt_of(this_process_claimant());
  self_named["claimant"].as_object()["liveness"] = planted;
  EXPECT_FALSE(claimant_alive(self_named, journal));
  // One judge walks the liveness folder once, at its first look, and looks beneath that folder from then
  // on: the folder moved away and a link put in its place changes nothing for it, while a new walk refuses
  // the link.
  {
    ClaimantJudge judge(journal);
    EXPECT_TRUE(judge.alive(with(json::value(other))));
    std::filesystem::rename(live, live + ".moved");
    std::filesystem::create_directory_symlink(live + ".moved", live);
    EXPECT_TRUE(judge.alive(with(json::value(other))));
    EXPECT_FALSE(judge.alive(with(json::value(planted))));
    EXPECT_FALSE(claimant_alive(with(json::value(other)), journal));
    std::filesystem::remove(live);
    std::filesystem::rename(live + ".moved", live);
  }
  end(holder);
  EXPECT_FALSE(claimant_alive(with(json::value(other)), journal));
  EXPECT_TRUE(std::filesystem::exists(live + "/" + planted));
  std::filesystem::remove_all(root);
}

// A child that opens `path` (read-only for a read lock) and takes a lock of `type` on it with `command`
// (F_SETLK for a classic lock, F_OFD_SETLK for an open file description's), then waits until it is killed;
// -1 when it could not.
pid_t hold_as(const std::string& path, int command, short type) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, command, &lock) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  bool locked = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!locked) {
    ::waitpid(holder, nullptr, 0);
    return -1;
  }
  return holder;
}

// Only the claimant's write lock is life. A liveness file in the book is readable by everyone, and anyone
// may take a read lock on it (an OFD lock or a classic one): that keeps no dead claimant alive, and neither
// does a read lock on a lock file in the home's folder; a write lock of either kind does.
TEST(Claimant, OnlyAWriteLockIsLife) {
  char tmpl[] = "/tmp/claimant-book-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const auto live = root + "/scrivel/live";
  std::filesystem::create_directories(root + "/scrivel/sessions/s1");
  std::filesystem::create_directories(live);
  const auto journal = root + "/scrivel/sessions/s1/journal.jsonl";
  const std::string name = std::string(24, 'a') + ".live";
  write_record(live + "/" + name, "", 0644);
  const auto home_lock = claimants_dir() + "/reader.lock";
  std::filesystem::create_directories(claimants_dir());
  write_record(home_lock, "", 0600);
  auto by_liveness = named("missing.lock");
  by_liveness["claimant"].as_object()["liveness"] = name;
  const auto by_lock = named("reader.lock");

  struct Case {
    const char* name;
    int command;
    short type;
    bool alive;
  };
  const Case cases[] = {
      {"an OFD read lock", F_OFD_SETLK, F_RDLCK, false},
      {"a classic read lock", F_SETLK, F_RDLCK, false},
      {"an OFD write lock", F_OFD_SETLK, F_WRLCK, true},
      {"a classic write lock", F_SETLK, F_WRLCK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, receipt] :
         {std::pair{live + "/" + name, by_liveness}, std::pair{home_lock, by_lock}}) {
      SCOPED_TRACE(path);
      pid_t holder = hold_as(path, c.command, c.type);
      ASSERT_GT(holder, 0);
      EXPECT_EQ(claimant_alive(receipt, journal), c.alive);
      end(holder);
      EXPECT_FALSE(claimant_alive(receipt, journal));
    }
  }
  std::filesystem::remove(home_lock);
  std::filesystem::remove_all(root);
}

// The record reader keeps only calls whose group is an id in (1, 2^22] and whose marker has its form: the
// numbers a 32-bit pid_t would wrap into -1, 0 or another process are refused, not cast.
TEST(Claimant, RecordKeepsOnlyWellFormedCalls) {
  const std::string m(32, 'a');
  const auto call = [&](const std::string& pgid, const std::string& marker) {
    return R"({"process_groups":[{"pgid":)" + pgid + R"(,"marker":)" + marker + "}]}";
  };
  struct Case {
    std::string text;
    std::vector<RecordedCall> calls;
  };
  const Case cases[] = {
      {call("77", "\"" + m + "\""), {{77, m}}},
      {call("4194304", "\"" + m + "\""), {{4194304, m}}},
      {call("4294967297", "\"" + m + "\""), {}},  // 2^32 + 1: -1 as a pid_t
      {call("4294967296", "\"" + m + "\""), {}},  // 2^32: 0
      {call("4294962062", "\"" + m + "\""), {}},  // 2^32 - 5234: process 5234 in a wrapped group
      {call("0", "\"" + m + "\""), {}},
      {call("-1", "\"" + m + "\""), {}},
      {call("1", "\"" + m + "\""), {}},
      {call("4194305", "\"" + m + "\""), {}},
      {call("18446744073709551615", "\"" + m + "\""), {}},
      {call("77.0", "\"" + m + "\""), {}},
      {call("\"77\"", "\"" + m + "\""), {}},
      {call("77", "\"" + std::string(32, 'A') + "\""), {}},
      {call("77", "\"" + std::string(31, 'a') + "\""), {}},
      {call("77", "7"), {}},
      {R"({"process_groups":[{"pgid":77}]})", {}},
      {R"({"process_groups":[{"pgid":77,"start_time":5}],"pid_namespace":"pid:[4026531836]"})", {}},
      {R"({"process_groups":{"pgid":77}})", {}},
      {"[1,2]", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_claimant_record(c.text), c.calls);
  }
  const std::vector<RecordedCall> calls{{77, m}, {4242, std::string(32, '0')}};
  EXPECT_EQ(parse_claimant_record(claimant_record_text(5, 6, calls)), calls);
  EXPECT_EQ(parse_claimant_record(claimant_record_text(5, 6, calls) + "{\"process_groups\":[]}"), calls);
}

// A take-over ends the processes that carry a recorded marker, and no other: not a process whose group the
// record names without its marker, not one whose marker comes with a number out of range, not one named
// in a file others may write, not one of a file whose lock is held. The sweep at a daemon's start does the
// same for every file no one holds.
TEST(Claimant, TakeOverEndsOnlyMarkedProcesses) {
  runtime_claimant("");
  const auto dir = claimants_dir();
  std::vector<std::string> m;
  for (int i = 0; i < 6; ++i) m.push_back(platform::process::new_work_marker());
  pid_t marked = victim(m[0]);
  pid_t unmarked = victim();
  pid_t wrapped = victim(m[1]);
  pid_t open_file = victim(m[2]);
  pid_t swept = victim(m[3]);
  pid_t held = victim(m[4]);
  for (pid_t pid : {marked, unmarked, wrapped, open_file, swept, held})
    EXPECT_TRUE(testsupport::wait_until([pid] { return execed(pid); }, testsupport::kLoadedMachineBoundMs, 5))
        << pid << " never ran sleep";

  write_record(dir + "/dead.lock", R"({"process_groups":[{"pgid":)" + std::to_string(marked) +
                                       R"(,"marker":")" + m[0] + R"("},{"pgid":)" + std::to_string(unmarked) +
                                       R"(,"marker":")" + m[5] + R"("},{"pgid":4294967297,"marker":")" +
                                       m[1] + R"("}]})");
  write_record(dir + "/open.lock", claimant_record_text(1, 1, {{open_file, m[2]}}), 0666);
  write_record(dir + "/swept.lock", claimant_record_text(1, 1, {{swept, m[3]}}));
  write_record(dir + "/held.lock", claimant_record_text(1, 1, {{held, m[4]}}));
  pid_t holder = hold_lock(dir + "/held.lock");

  end_dead_claimant_processes(named("dead.lock"));
  EXPECT_FALSE(runs(marked));
  EXPECT_TRUE(runs(unmarked));
  EXPECT_TRUE(runs(wrapped));
  EXPECT_FALSE(std::filesystem::exists(dir + "/dead.lock"));
  end_dead_claimant_processes(named("open.lock"));
  EXPECT_TRUE(runs(open_file));

  end_dead_claimants();
  EXPECT_FALSE(runs(swept));
  EXPECT_FALSE(std::filesystem::exists(dir + "/swept.lock"));
  EXPECT_TRUE(runs(held));
  EXPECT_TRUE(std::filesystem::exists(dir + "/held.lock"));
  EXPECT_TRUE(runs(open_file));
  EXPECT_TRUE(std::filesystem::exists(dir + "/open.lock"));
  EXPECT_TRUE(claimant_alive(named(std::string(runtime_claimant("").at("lock").as_string())), ""));

  end(holder);
  for (pid_t pid : {marked, unmarked, wrapped, open_file, swept, held}) end(pid);
  std::filesystem::remove(dir + "/open.lock");
  std::filesystem::remove(dir + "/held.lock");
}

}  // namespace
