#include "scrivel/journal/claimant.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "scrivel/journal/journal.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

json::object receipt_of(json::value claimant) {
  json::object receipt{{"status", "runtime-claimed"}};
  if (!claimant.is_null()) receipt["claimant"] = std::move(claimant);
  return receipt;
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
  for (int i = 0; i < 200 && process_start_time(zombie); ++i) ::usleep(10000);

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
    EXPECT_EQ(claimant_alive(receipt), c.alive);
    EXPECT_EQ(claimed_by_this_process(json::value(receipt)), c.ours);
  }
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace

// A claimant named by its lock is alive while some process holds the lock, whatever its pid says: this
// process's own lock, a lock a child holds (then lets go of by exiting), a missing file, and a lock name
// that would leave the directory.
TEST(Claimant, LivenessIsTheLockWhenNamed) {
  char tmpl[] = "/tmp/claimant-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string book = std::string(tmpl) + "/books/b1";
  std::filesystem::create_directories(std::filesystem::path(claimants_dir_of_book(book)).parent_path());
  auto own = book_claimant(book);
  ASSERT_TRUE(own.contains("lock"));
  EXPECT_EQ(book_claimant(book).at("lock"), own.at("lock"));
  auto dir = claimants_dir_of_book(book);
  EXPECT_EQ(claimants_dir_of_journal(session_journal_path(book, "s1")), dir);

  auto other_path = dir + "/other.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open(other_path.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // A pid that names no process: only the lock speaks.
  auto named = [](const std::string& lock) {
    return receipt_of(json::object{{"pid", 999999999}, {"start_time", 1}, {"lock", lock}});
  };
  EXPECT_TRUE(claimant_alive(named(std::string(own.at("lock").as_string())), dir));
  EXPECT_TRUE(claimed_by_this_process(json::value(named(std::string(own.at("lock").as_string())))));
  EXPECT_TRUE(claimant_alive(named("other.lock"), dir));
  EXPECT_FALSE(claimed_by_this_process(json::value(named("other.lock"))));
  EXPECT_FALSE(claimant_alive(named("missing.lock"), dir));
  EXPECT_FALSE(claimant_alive(named("../other.lock"), dir + "/sub"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_FALSE(claimant_alive(named("other.lock"), dir));
  // The dead claimant's file goes with its groups; the own lock is never touched.
  end_dead_claimant_groups(named("other.lock"), dir);
  EXPECT_FALSE(std::filesystem::exists(other_path));
  end_dead_claimant_groups(named(std::string(own.at("lock").as_string())), dir);
  EXPECT_TRUE(claimant_alive(named(std::string(own.at("lock").as_string())), dir));
  ::close(ready[0]);
  ::close(ready[1]);
  std::filesystem::remove_all(tmpl);
}
