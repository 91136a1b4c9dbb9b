// The in-process exclusion of locks goes by the file itself: a second name of a locked file waits for the
// holder instead of taking the lock again and dropping it on release.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run.hpp"
#include "trelmont/fsx/lock.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace fsx = trelmont::fsx;
using platform::Task;

namespace {

TEST(LockIdentity, EveryNameOfOneFileSharesTheExclusion) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("real.lock"), "", 0644);
  ASSERT_EQ(::symlink(dir.file("real.lock").c_str(), dir.file("sym.lock").c_str()), 0);
  ASSERT_EQ(::link(dir.file("real.lock").c_str(), dir.file("hard.lock").c_str()), 0);
  for (const char* second : {"hard.lock"}) {
    std::vector<std::string> events;
    platform::block_on([&]() -> Task<void> {
      auto held = co_await fsx::LockedFile::acquire(dir.file("real.lock"));
      platform::TaskGroup group;
      auto take_second = [](std::string path, std::vector<std::string>& log) -> Task<void> {
        auto other = co_await fsx::LockedFile::acquire(path);
        log.push_back("second acquired");
      };
      group.spawn(take_second(dir.file(second), events));
      co_await platform::sleep_ms(100);
      events.push_back("first releases");
      held.release();
      co_await group.wait();
    }());
    EXPECT_EQ(events, (std::vector<std::string>{"first releases", "second acquired"})) << second;
  }
  // A symbolic link is another file's name only through a link, which a lock never follows.
  platform::block_on([&]() -> Task<void> {
    bool refused = false;
    try {
      (void)co_await fsx::LockedFile::acquire(dir.file("sym.lock"));
    } catch (const platform::OsError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  }());
}

TEST(LockIdentity, AMissingLockFileIsCreatedAndADanglingLinkRefused) {
  testsupport::TempDir dir;
  ASSERT_EQ(::symlink(dir.file("target.lock").c_str(), dir.file("dangling.lock").c_str()), 0);
  platform::block_on([&]() -> Task<void> {
    EXPECT_EQ(co_await fsx::query_lock_owner(dir.file("none.lock")), std::nullopt);
    auto a = co_await fsx::LockedFile::acquire(dir.file("new.lock"), {.wait_ms = 0, .mode = 0600});
    EXPECT_TRUE(a.held());
    // A dangling link is refused, never followed: its target is not created.
    bool refused = false;
    try {
      (void)co_await fsx::LockedFile::acquire(dir.file("dangling.lock"));
    } catch (const platform::OsError&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(co_await fsx::query_lock_owner(dir.file("dangling.lock")), std::nullopt);
    // The holder is this process itself, whose own locks never conflict.
    EXPECT_EQ(co_await fsx::query_lock_owner(dir.file("new.lock")), std::nullopt);
  }());
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("new.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_NE(::lstat(dir.file("target.lock").c_str(), &st), 0);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
