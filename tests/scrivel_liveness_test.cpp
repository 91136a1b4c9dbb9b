// A dead claimant's liveness file in the book against the built daemons: two detached daemons on one book,
// the first claims a command and is killed with -9, and a process of this user or of another one (as root,
// uid 65534) holds a read lock on the dead daemon's liveness file, as anyone who may read the book can. The
// second daemon still takes the claim over: only the claimant's write lock is life.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "platform/json/value.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

bool until_true(const std::function<bool()>& ok, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// A process that opens `path` read-only (as `uid` when it is not negative) and takes a read lock on it with
// `command` (F_SETLK: a classic lock; F_OFD_SETLK: an open file description's), then waits until it is
// killed; -1 when it could not.
pid_t hold_read_lock(const std::string& path, int command, int uid) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    if (uid >= 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, command, &lock) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool locked = holder > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!locked && holder > 0) {
    ::waitpid(holder, nullptr, 0);
    return -1;
  }
  return holder;
}

class ScrivelLiveness : public testsupport::ScrivelDaemon {
 protected:
  ScrivelLiveness() {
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
  void TearDown() override {
    if (!second_.empty()) testsupport::run({"curl", "-s", "-X", "POST", second_ + "/v1/shutdown"}, options());
    ScrivelDaemon::TearDown();
  }
  // A second daemon of the same home serving a directory of its own, to which requests name this book.
  void start_second() {
    const auto serve = dir_.path() + "/serve2";
    const auto state = serve + "/.ostrane/products/tarnwick";
    fs::create_directories(state);
    testsupport::write_file(state + "/providers.json",
                            R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:9","apiKey":"k",)"
                            R"("models":[{"id":"m"}]}}})");
    auto started =
        testsupport::run_tarnwick({"daemon", "--detach", "--port", "0", "--serve", serve}, options());
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    auto info = json::parse(testsupport::read_file(state + "/daemon.json"));
    second_ = "http://127.0.0.1:" + std::to_string(info.at("port").as_int64());
  }
  // Queues command `id` of session s1 on the first daemon: a shell call that appends its id to ran.txt.
  void queue(const std::string& id) const {
    const auto body = R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                      R"(","command":"prompt","model":"fake/m","packet":{"command_id":")" + id +
                      R"("},"runtime_tool_calls":[{"tool":"shell","arguments":{"cmd":"echo )" + id +
                      R"( >> ran.txt"}},{"tool":"finish","arguments":{"answer":"done"}}]})";
    auto answer = post("/v1/code/sessions/s1/commands", body);
    ASSERT_EQ(status_of(answer), "202") << answer;
  }
  json::value turn_on_second() const {
    return body_of(
        testsupport::run(curl_args({"-X", "POST", "-d", "{}",
                                    second_ + "/v1/code/sessions/s1/runtime-turn?book_root=" + book()}),
                         options())
            .out);
  }
  // The liveness file the last claim of command `id` names.
  std::string liveness_of(const std::string& id) const {
    std::string name;
    for (const auto& record : journal())
      if (record.at("record_kind") == "runtime-receipt" &&
          record.at("payload").at("command_id") == json::value(id) &&
          record.at("payload").at("status") == "runtime-claimed")
        name = record.at("payload").at("claimant").at("liveness").as_string();
    return name.empty() ? "" : state_dir() + "/scrivel/live/" + name;
  }
  std::string second_;
};

TEST_F(ScrivelLiveness, AReadLockKeepsNoDeadClaimantAlive) {
  struct Row {
    const char* name;
    int command;
    int uid;  // -1: this process's user
  };
  const Row rows[] = {
      {"an OFD read lock", F_OFD_SETLK, -1},
      {"a classic read lock", F_SETLK, -1},
      {"another user's OFD read lock", F_OFD_SETLK, 65534},
      {"another user's classic read lock", F_SETLK, 65534},
  };
  // The project is open to everyone, as a shared checkout may be: the other user can read the book.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  std::string ran;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.uid >= 0 && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << row.name << ": a second user needs root\n";
      continue;
    }
    const std::string id = "c" + std::to_string(&row - rows);
    start_daemon();
    if (second_.empty()) start_second();
    queue(id);
    auto claimed = post("/v1/code/sessions/s1/runtime-claim?book_root=" + book(), R"({"consumer_id":"w1"})");
    ASSERT_EQ(status_of(claimed), "202") << claimed;
    ASSERT_EQ(body_of(claimed).at("claimed_count"), json::value(1)) << claimed;
    // Held while its claimant lives.
    EXPECT_EQ(turn_on_second().at("ran"), json::value(false));

    const auto pid = static_cast<pid_t>(
        json::parse(testsupport::read_file(state_dir() + "/daemon.json")).at("pid").as_int64());
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(until_true([&] { return ::kill(pid, 0) != 0; }, 20000));
    port_.clear();
    const auto live = liveness_of(id);
    ASSERT_FALSE(live.empty());
    pid_t reader = hold_read_lock(live, row.command, row.uid);
    ASSERT_GT(reader, 0) << live;

    auto taken = turn_on_second();
    EXPECT_EQ(taken.at("ran"), json::value(true)) << json::write(taken);
    ran += id + "\n";
    EXPECT_EQ(testsupport::read_file(book() + "/ran.txt"), ran);
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
  }
}

}  // namespace
