#include "trelmont/fsx/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "support/interrupted.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/lock_holder_test.hpp"
#include "trelmont/fsx/sys.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace fsx = trelmont::fsx;
using platform::block_on;
using platform::Task;
using trelmont::fsx::testing::LockHolder;

namespace {

// Other processes are plain fork() children that make raw system calls only (the parent has threads, so a
// child must not touch the allocator or the runtime) and talk to the parent through pipes.

// Asks a fresh child process which process holds a lock on `path` (0 for none).
pid_t owner_seen_by_another_process(const std::string& path) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    int fd = ::open(path.c_str(), O_RDONLY);
    struct flock region = fsx::sys::whole_file_write_lock();
    std::int32_t owner = -1;
    if (fd >= 0 && ::fcntl(fd, F_GETLK, &region) == 0) owner = region.l_type == F_UNLCK ? 0 : region.l_pid;
    (void)!::write(out[1], &owner, sizeof owner);
    ::_exit(0);
  }
  ::close(out[1]);
  std::int32_t owner = -1;
  EXPECT_EQ(testsupport::again_on_eintr([&] { return ::read(out[0], &owner, sizeof owner); }),
            static_cast<ssize_t>(sizeof owner));
  ::close(out[0]);
  testsupport::wait_child(pid);
  return owner;
}

bool is_busy(int err) { return err == EAGAIN || err == EACCES; }

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::write_file(path_, ""); }
  static fsx::File open_rw(const std::string& path) {
    return block_on(fsx::File::open(path, {.read = true, .write = true}));
  }
  testsupport::TempDir dir_;
  std::string path_ = dir_.file("daemon.json");
};

TEST_F(LockTest, ASecondProcessIsRefusedAtOnceAndToldTheHoldersPid) {
  LockHolder holder(path_);

  auto file = open_rw(path_);
  try {
    fsx::lock_file(file);
    FAIL() << "the lock held by the child was granted";
  } catch (const trelmont::errno_::Errno& e) {
    EXPECT_TRUE(is_busy(e.code())) << e.code();
  }
  EXPECT_EQ(fsx::get_lock_owner(file), holder.pid());

  // The holder lets go only at the test's word, after the call: an acquisition that waited for it would
  // never end, and ends here in a time-out (reached only by such a wait) instead of the runner's.
  try {
    block_on(platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                         [&]() -> Task<void> { co_await fsx::LockedFile::acquire(path_); }));
    FAIL() << "the lock held by the child was granted";
  } catch (const fsx::LockBusy& busy) {
    EXPECT_TRUE(is_busy(busy.code()));
    EXPECT_EQ(busy.owner(), holder.pid());
    EXPECT_NE(busy.text().find("held by process " + std::to_string(holder.pid())), std::string::npos);
  } catch (const platform::TimeoutError&) {
    FAIL() << "the acquisition waited for the holder";
  }
  EXPECT_EQ(block_on(fsx::query_lock_owner(path_)), holder.pid());

  // Once the holder ends, the lock is free and a third process sees this one as its holder.
  holder.end();
  auto lock = block_on(fsx::LockedFile::acquire(path_));
  EXPECT_EQ(owner_seen_by_another_process(path_), ::getpid());
  lock.release();
  EXPECT_EQ(owner_seen_by_another_process(path_), 0);
}

TEST_F(LockTest, TheHolderSeesNoOwnerAndMayLockAgain) {
  auto file = open_rw(path_);
  fsx::lock_file(file);
  EXPECT_EQ(fsx::get_lock_owner(file), std::nullopt);
  fsx::lock_file(file);
  EXPECT_EQ(owner_seen_by_another_process(path_), ::getpid());
}

TEST_F(LockTest, AReadOnlyFileCannotBeLockedButCanBeAsked) {
  LockHolder holder(dir_.file("other"));
  auto ro = block_on(fsx::File::open(path_));
  try {
    fsx::lock_file(ro);
    FAIL() << "a read-only file was locked";
  } catch (const trelmont::errno_::Errno& e) {
    EXPECT_EQ(e.code(), EBADF);
  }
  EXPECT_EQ(fsx::get_lock_owner(ro), std::nullopt);
  auto other = block_on(fsx::File::open(dir_.file("other")));
  EXPECT_EQ(fsx::get_lock_owner(other), holder.pid());
}

TEST_F(LockTest, ClosingAnyOtherDescriptorOfTheFileDropsTheLock) {
  auto locked = open_rw(path_);
  fsx::lock_file(locked);
  ASSERT_EQ(owner_seen_by_another_process(path_), ::getpid());
  {
    auto second = block_on(fsx::File::open(path_));
  }
  EXPECT_EQ(owner_seen_by_another_process(path_), 0);
}

TEST_F(LockTest, TheLockedFilesOwnOperationsKeepTheLock) {
  auto body = [&]() -> Task<void> {
    auto lock = co_await fsx::LockedFile::acquire(path_);
    co_await lock.replace("{\"pid\":1}");
    co_await lock.append("\n\u00e9");
    EXPECT_EQ(co_await lock.read_text(64), "{\"pid\":1}\n\u00e9");
    EXPECT_EQ(co_await lock.size(), 12);
    co_await lock.truncate(9);
    EXPECT_EQ(co_await lock.read_all(9), "{\"pid\":1}");
    // A file past the bound is refused, and the lock stays.
    std::optional<int> refused;
    try {
      (void)co_await lock.read_all(8);
    } catch (const platform::OsError& e) {
      refused = e.code();
    }
    EXPECT_EQ(refused, EFBIG);
    co_await lock.replace("\xFF");
    EXPECT_EQ(co_await lock.read_text(64), "\uFFFD");
    // Asking by path while this process holds the lock answers none and does not drop the lock.
    EXPECT_EQ(co_await fsx::query_lock_owner(path_), std::nullopt);
    EXPECT_EQ(owner_seen_by_another_process(path_), ::getpid());
  };
  block_on(body());
  EXPECT_EQ(owner_seen_by_another_process(path_), 0);
}

TEST_F(LockTest, AcquireCreatesAMissingLockFileButNotItsDirectory) {
  auto lock = block_on(fsx::LockedFile::acquire(dir_.file(".store.lock"), {.mode = 0600}));
  EXPECT_TRUE(std::filesystem::exists(dir_.file(".store.lock")));
  try {
    block_on(fsx::LockedFile::acquire(dir_.file("missing/.store.lock")));
    FAIL() << "a lock file was opened in a missing directory";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

TEST_F(LockTest, WaitingRetriesOnTheLoopUntilTheHolderEndsOrTheTimeRunsOut) {
  int ticks = 0;
  bool acquiring = true;
  auto ticker = [&]() -> Task<void> {
    while (acquiring) {
      co_await platform::sleep_ms(5);
      ++ticks;
    }
  };
  auto bounded = [&](std::int64_t wait_ms) -> Task<void> {
    try {
      auto lock = co_await fsx::LockedFile::acquire(path_, {.wait_ms = wait_ms});
    } catch (...) {
      acquiring = false;
      throw;
    }
    acquiring = false;
  };
  auto run = [&](std::int64_t wait_ms) -> Task<void> {
    acquiring = true;
    platform::TaskGroup group;
    group.spawn(ticker());
    group.spawn(bounded(wait_ms));
    co_await group.wait();
  };

  {
    // The wait runs to its limit: a lower bound a slower machine only lengthens.
    LockHolder holder(path_);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(block_on(run(80)), fsx::LockBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(80));
  }
  {
    // The holder lets go at the test's word, given by the ticker once it has run while the acquisition
    // waited: the event loop kept running, and the retry takes the lock the moment it is free, within the
    // wait's own limit (a retry that waited the limit out would be refused or come past it).
    auto holder = std::make_unique<LockHolder>(path_);
    ticks = 0;
    int ticks_at_release = -1;
    constexpr std::int64_t kLimitMs = testsupport::kLoadedMachineBoundMs;
    auto releaser = [&]() -> Task<void> {
      while (acquiring && ticks < 5) co_await platform::sleep_ms(5);
      ticks_at_release = ticks;
      holder->end();
    };
    auto started = std::chrono::steady_clock::now();
    block_on([&]() -> Task<void> {
      acquiring = true;
      platform::TaskGroup group;
      group.spawn(ticker());
      group.spawn(releaser());
      group.spawn(bounded(kLimitMs));
      co_await group.wait();
    }());
    EXPECT_GE(ticks_at_release, 5) << "the acquisition ended before the holder let go";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kLimitMs));
  }
}

TEST_F(LockTest, TasksOfOneProcessExcludeEachOther) {
  std::vector<std::string> log;
  std::filesystem::create_directory(dir_.file("sub"));
  auto worker = [&](std::string name, std::string path) -> Task<void> {
    auto lock = co_await fsx::LockedFile::acquire(path);
    log.push_back(name + " in");
    co_await platform::sleep_ms(20);
    log.push_back(name + " out");
  };
  auto body = [&]() -> Task<void> {
    platform::TaskGroup group;
    group.spawn(worker("a", path_));
    // The same file spelt differently meets the same mutex.
    group.spawn(worker("b", dir_.file("sub/../daemon.json")));
    group.spawn(worker("c", dir_.file("./daemon.json")));
    co_await group.wait();
  };
  block_on(body());
  // Which task comes first is open; each leaves before the next comes in.
  ASSERT_EQ(log.size(), 6u);
  for (std::size_t i = 0; i < log.size(); i += 2) {
    EXPECT_EQ(log[i].substr(0, 1), log[i + 1].substr(0, 1)) << log[i] << " then " << log[i + 1];
    EXPECT_EQ(log[i].substr(1), " in");
  }
}

TEST_F(LockTest, ACancelledWaitLeavesThePathUsable) {
  auto body = [&]() -> Task<void> {
    auto lock = co_await fsx::LockedFile::acquire(path_);
    auto waiter = [&]() -> Task<void> { co_await fsx::LockedFile::acquire(path_); };
    EXPECT_THROW(co_await platform::with_timeout_void(20, waiter), platform::TimeoutError);
    // The cancelled waiter neither took the lock nor dropped this one.
    EXPECT_EQ(owner_seen_by_another_process(path_), ::getpid());
    lock.release();
    auto again = co_await fsx::LockedFile::acquire(path_);
    EXPECT_EQ(owner_seen_by_another_process(path_), ::getpid());
  };
  block_on(body());
}

TEST_F(LockTest, AWaiterLocksTheFileTheNameGivesWhenItsTurnComes) {
  auto body = [&]() -> Task<void> {
    auto held = co_await fsx::LockedFile::acquire(path_);
    platform::TaskGroup group;
    std::optional<fsx::LockedFile> second;
    group.spawn([](std::string path, std::optional<fsx::LockedFile>* into) -> Task<void> {
      into->emplace(co_await fsx::LockedFile::acquire(std::move(path)));
    }(path_, &second));
    co_await platform::sleep_ms(50);
    // The waiter has a descriptor of the first file open; the name now gives another file.
    std::string other = path_ + ".new";
    testsupport::write_file(other, "");
    EXPECT_EQ(::rename(other.c_str(), path_.c_str()), 0);
    held.release();
    co_await group.wait();
    EXPECT_TRUE(second && second->held());
    EXPECT_EQ(owner_seen_by_another_process(path_), ::getpid());
  };
  block_on(body());
}

// The one-call form runs its work under the lock only when nothing else is in the way, and says so.
TEST_F(LockTest, TheOneCallFormRunsUnderTheLockOrLeavesItToTheCaller) {
  std::string fresh = dir_.file("fresh.lock");
  auto body = [&]() -> Task<void> {
    pid_t seen = -1;
    auto look = [&] { seen = owner_seen_by_another_process(path_); };
    // Never acquired under this name: left to the caller, nothing run.
    EXPECT_FALSE(co_await fsx::try_with_lock_held(fresh, {}, look));
    EXPECT_EQ(seen, -1);
    (co_await fsx::LockedFile::acquire(path_)).release();
    // Acquired before: the work sees this process holding the lock, which ends with the call.
    EXPECT_TRUE(co_await fsx::try_with_lock_held(path_, {}, look));
    EXPECT_EQ(seen, ::getpid());
    EXPECT_EQ(owner_seen_by_another_process(path_), 0);
    {
      // Another task holds it: left to the caller.
      auto held = co_await fsx::LockedFile::acquire(path_);
      seen = -1;
      EXPECT_FALSE(co_await fsx::try_with_lock_held(path_, {}, look));
      EXPECT_EQ(seen, -1);
      EXPECT_EQ(owner_seen_by_another_process(path_), ::getpid());
    }
    // The name gives another file now: left to the caller, and the next acquisition takes the new file.
    std::string other = path_ + ".new";
    testsupport::write_file(other, "");
    EXPECT_EQ(::rename(other.c_str(), path_.c_str()), 0);
    EXPECT_FALSE(co_await fsx::try_with_lock_held(path_, {}, look));
    EXPECT_EQ(seen, -1);
    (co_await fsx::LockedFile::acquire(path_)).release();
    EXPECT_TRUE(co_await fsx::try_with_lock_held(path_, {}, look));
    EXPECT_EQ(seen, ::getpid());
    // A failing work lets the lock go.
    EXPECT_THROW(co_await fsx::try_with_lock_held(path_, {}, [] { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(owner_seen_by_another_process(path_), 0);
    {
      // Another process holds it: refused at once, naming the holder.
      LockHolder holder(path_);
      try {
        co_await fsx::try_with_lock_held(path_, {.wait_ms = 0}, look);
        ADD_FAILURE() << "no LockBusy";
      } catch (const fsx::LockBusy& busy) {
        EXPECT_EQ(busy.owner(), holder.pid());
      }
    }
  };
  block_on(body());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
