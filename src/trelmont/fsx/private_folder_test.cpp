#include "trelmont/fsx/private_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/swap_process.hpp"
#include "trelmont/fsx/kept_folder.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/lock_holder_test.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace fsx = trelmont::fsx;
namespace fs = std::filesystem;
using platform::block_on;
using platform::Task;

namespace {

// A group that holds more than this user (the test's own group may hold it alone, which passes): as root
// gid 1, not root's own group; else a supplementary group of the user's when there is one.
gid_t shared_group() {
  if (::geteuid() == 0) return 1;
  std::vector<gid_t> groups(64);
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<std::size_t>(i)] != ::getegid()) return groups[static_cast<std::size_t>(i)];
  return ::getegid();
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::size_t entries_in(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// What a walk gives for a chain a/b/c below the base, after `plant` prepared it: the refusal's reason, or
// "" when the walk passed.
std::string walk_outcome(const std::string& base, fsx::PrivateFolderOptions options = {}) {
  try {
    fsx::PrivateFolder dir = fsx::PrivateFolder::open(base, {"a", "b", "c"}, options);
    return dir ? "" : "none";
  } catch (const fsx::RefusedEntry& refused) {
    EXPECT_EQ(refused.text(), refused.path() + " is left alone: " + refused.reason());
    return refused.reason();
  }
}

TEST(PrivateFolderTest, WalksTheChainThroughDescriptorsAndRefusesWhatIsNotThisUsersFolder) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base, const std::string& outside)> plant;
    fsx::PrivateFolderOptions options;
    std::string reason;    // "" for a walk that passes
    mode_t mode_of_b = 0;  // b's mode afterwards, when it matters
  };
  const std::vector<Case> cases = {
      {"all missing: made 0700", [](const std::string&, const std::string&) {}, {}, "", 0700},
      {"a link on the way",
       [](const std::string& base, const std::string& outside) {
         fs::create_directory(base + "/a");
         fs::create_directory_symlink(outside, base + "/a/b");
       },
       {},
       "it is a symbolic link"},
      {"a link as the last folder",
       [](const std::string& base, const std::string& outside) {
         fs::create_directories(base + "/a/b");
         fs::create_directory_symlink(outside, base + "/a/b/c");
       },
       {},
       "it is a symbolic link"},
      {"a file in a folder's place",
       [](const std::string& base, const std::string&) {
         fs::create_directory(base + "/a");
         testsupport::write_file(base + "/a/b", "x");
       },
       {},
       "it is not a folder"},
      {"a loose folder set back",
       [](const std::string& base, const std::string&) {
         fs::create_directories(base + "/a/b");
         ::chmod((base + "/a/b").c_str(), 0777);
       },
       {},
       "",
       0700},
      {"a loose folder refused",
       [](const std::string& base, const std::string&) {
         fs::create_directories(base + "/a/b");
         ::chmod((base + "/a/b").c_str(), 0775);
       },
       {.create = true, .loose = fsx::LooseFolder::Refuse},
       "group or other users can write it (mode 0775)",
       0775},
      {"a folder readable by others, not writable, with Refuse: set back",
       [](const std::string& base, const std::string&) {
         fs::create_directories(base + "/a/b");
         ::chmod((base + "/a/b").c_str(), 0755);
       },
       {.create = true, .loose = fsx::LooseFolder::Refuse},
       "",
       0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    const std::string base = root.file("base");
    const std::string outside = root.file("outside");
    fs::create_directory(outside);
    fs::create_directory(base);
    c.plant(base, outside);
    EXPECT_EQ(walk_outcome(base, c.options), c.reason);
    EXPECT_EQ(entries_in(outside), 0U) << "nothing is made in a link's target";
    if (c.mode_of_b != 0) EXPECT_EQ(mode_of(base + "/a/b"), c.mode_of_b);
  }
}

TEST(PrivateFolderTest, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  testsupport::TempDir root;
  fs::create_directories(root.file("a/b"));
  ASSERT_EQ(::chown(root.file("a/b").c_str(), 65534, 65534), 0);
  try {
    (void)fsx::PrivateFolder::open_tail(root.file("a/b/c"), 2);
    FAIL() << "another user's folder was used";
  } catch (const fsx::RefusedEntry& refused) {
    EXPECT_EQ(refused.path(), root.file("a/b"));
    EXPECT_EQ(refused.reason(), "it belongs to another user (uid 65534)");
  }
  EXPECT_FALSE(fs::exists(root.file("a/b/c")));
}

// The way to a home's folder is used only when nobody else can change it: the base (a home) and the folders a
// link leads through may be sticky, the chain's own folders may not; a link that leads nowhere is refused.
TEST(PrivateFolderTest, AHomesChainIsRefusedWhereOthersCouldChangeIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base, const std::string& outside)> plant;
    std::string refused;  // "" when the check passes; else the path named, below the test's folder
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"folders of mode 0755", [](const std::string&, const std::string&) {}, "", ""},
      {"a base others may write",
       [](const std::string& base, const std::string&) { ::chmod(base.c_str(), 0777); }, "/base",
       "group or other users can write it (mode 0777)"},
      {"a sticky base", [](const std::string& base, const std::string&) { ::chmod(base.c_str(), 01777); }, "",
       ""},
      {"a sticky folder of the chain",
       [](const std::string& base, const std::string&) { ::chmod((base + "/a/b").c_str(), 01777); },
       "/base/a/b", "group or other users can write it (mode 01777)"},
      {"a folder of the chain its group may write",
       [](const std::string& base, const std::string&) {
         ::chmod((base + "/a").c_str(), 0770);
         ::chown((base + "/a").c_str(), static_cast<uid_t>(-1), shared_group());
       },
       "/base/a", "group or other users can write it (mode 0770)"},
      {"a link to a folder of mine",
       [](const std::string& base, const std::string& outside) {
         fs::rename(base + "/a/b", outside + "/b");
         fs::create_directory_symlink(outside + "/b", base + "/a/b");
       },
       "", ""},
      {"a link to a folder in a folder others may write",
       [](const std::string& base, const std::string& outside) {
         fs::rename(base + "/a/b", outside + "/b");
         fs::create_directory_symlink(outside + "/b", base + "/a/b");
         ::chmod(outside.c_str(), 0777);
       },
       "/outside (on the way to ", "group or other users can write it (mode 0777)"},
      {"a link to a folder others may write",
       [](const std::string& base, const std::string& outside) {
         fs::rename(base + "/a/b", outside + "/b");
         fs::create_directory_symlink(outside + "/b", base + "/a/b");
         ::chmod((outside + "/b").c_str(), 0757);
       },
       "/outside/b (where ", "group or other users can write it (mode 0757)"},
      {"a link that leads nowhere",
       [](const std::string& base, const std::string& outside) {
         fs::remove_all(base + "/a/b");
         fs::create_directory_symlink(outside + "/gone", base + "/a/b");
       },
       "/base/a/b", "the folder it leads to cannot be reached (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    const std::string top = fs::canonical(root.path()).string();
    const std::string base = top + "/base";
    const std::string outside = top + "/outside";
    fs::create_directories(base + "/a/b/c");
    fs::create_directory(outside);
    for (const auto& d : {base, base + "/a", base + "/a/b", base + "/a/b/c", outside})
      ::chmod(d.c_str(), 0755);
    c.plant(base, outside);
    try {
      fsx::PrivateFolder::check_own(base, {"a", "b", "c"});
      (void)fsx::PrivateFolder::open_own(base, {"a", "b", "c"},
                                         {.create = true, .loose = fsx::LooseFolder::Keep});
      EXPECT_EQ(c.refused, "") << "passed";
    } catch (const fsx::RefusedEntry& refused) {
      EXPECT_NE(c.refused, "") << refused.text();
      EXPECT_TRUE(refused.path().starts_with(top + c.refused)) << refused.path();
      // A folder others may write is named with its fix.
      EXPECT_TRUE(refused.reason() == c.reason ||
                  refused.reason().starts_with(c.reason + "; chmod go-w " + top +
                                               c.refused.substr(0, c.refused.find(' '))))
          << refused.reason();
    }
  }
}

TEST(PrivateFolderTest, RecordsAreOpenedBeneathTheCheckedFolderEvenAfterItWasSwappedForALink) {
  testsupport::TempDir root;
  const std::string outside = root.file("outside");
  fs::create_directory(outside);
  fsx::PrivateFolder dir = fsx::PrivateFolder::open_tail(root.file("home/gateway/intake/weixin"), 3);
  EXPECT_EQ(dir.path(), root.file("home/gateway/intake/weixin"));
  EXPECT_EQ(mode_of(root.file("home/gateway")), 0700U);
  EXPECT_TRUE(dir.current());

  // Swapped for a link after the check: everything still goes into the folder that was checked.
  fs::rename(root.file("home/gateway/intake/weixin"), root.file("home/gateway/intake/moved"));
  fs::create_directory_symlink(outside, root.file("home/gateway/intake/weixin"));
  EXPECT_FALSE(dir.current());
  {
    fsx::File log = dir.open_record("x.log", O_RDWR | O_APPEND | O_CREAT, 0600, true);
    auto lock = block_on(fsx::LockedFile::acquire_beneath(dir, "x.log.lock", {.mode = 0600}));
    EXPECT_EQ(lock.path(), root.file("home/gateway/intake/weixin/x.log.lock"));
    fsx::File temporary = dir.open_record(".t.tmp", O_RDWR | O_CREAT | O_EXCL);
    dir.rename(".t.tmp", "t.lock");
    dir.remove("absent");
  }
  EXPECT_EQ(entries_in(outside), 0U);
  std::vector<std::string> names = dir.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"t.lock", "x.log", "x.log.lock"}));
  EXPECT_EQ(mode_of(root.file("home/gateway/intake/moved/x.log")), 0600U);

  // The next walk sees the link and refuses it.
  try {
    (void)fsx::PrivateFolder::open_tail(root.file("home/gateway/intake/weixin"), 3);
    FAIL() << "the link was followed";
  } catch (const fsx::RefusedEntry& refused) {
    EXPECT_EQ(refused.reason(), "it is a symbolic link");
  }
  // A child folder is one more step of the same walk.
  fsx::PrivateFolder owners = dir.child("owners");
  EXPECT_EQ(owners.path(), root.file("home/gateway/intake/weixin/owners"));
  EXPECT_TRUE(fs::is_directory(root.file("home/gateway/intake/moved/owners")));
}

// Trees are removed and entries moved beneath the checked folder: after the folder was swapped for a link
// to a folder holding the same names, the checked folder's own entries go and the link's target keeps its.
TEST(PrivateFolderTest, TreesAreRemovedAndMovedBeneathTheCheckedFolderAfterASwap) {
  testsupport::TempDir root;
  const std::string outside = root.file("outside");
  for (const auto& base : {root.file("book/store"), outside, root.file("book/archived")}) {
    fs::create_directories(base + "/s1/deep");
    testsupport::write_file(base + "/s1/deep/f", base);
  }
  fs::create_directories(root.file("book/store/s2"));
  fsx::PrivateFolder store = fsx::PrivateFolder::open(root.path(), {"book", "store"});
  fsx::PrivateFolder archived = fsx::PrivateFolder::open(root.path(), {"book", "archived"});
  fs::rename(root.file("book/store"), root.file("book/moved"));
  fs::create_directory_symlink(outside, root.file("book/store"));
  fs::create_directory_symlink(outside, root.file("book/moved/s1/deep/link"));

  EXPECT_TRUE(store.contains("s1"));
  EXPECT_FALSE(store.contains("absent"));
  try {
    store.move_to("s1", archived);
    FAIL() << "an entry at the destination was replaced";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  store.remove_tree("s1");
  EXPECT_FALSE(fs::exists(root.file("book/moved/s1")));
  EXPECT_EQ(testsupport::read_file(outside + "/s1/deep/f"), outside);
  store.move_to("s2", archived);
  EXPECT_TRUE(fs::is_directory(root.file("book/archived/s2")));
  EXPECT_FALSE(fs::exists(outside + "/s2"));
  EXPECT_EQ(testsupport::read_file(root.file("book/archived/s1/deep/f")), root.file("book/archived"));
}

// A folder exchanged for a link as fast as another process can, while it is walked again and again: each
// walk gives the folder or refuses it with a reason, never a plain failure of the open (the entry met as a
// link by the open may be a folder again when it is looked at once more).
TEST(PrivateFolderTest, AFolderSwappedDuringTheWalkIsRefusedWithAReason) {
  testsupport::TempDir root;
  fs::create_directories(root.file("a/b"));
  fs::create_directory_symlink(root.file("a/b"), root.file("a/link"));
  int passed = 0;
  int refused = 0;
  {
    testsupport::SwapProcess swap(root.file("a/b"), root.file("a/link"));
    for (int i = 0; i < 3000; ++i) {
      try {
        (void)fsx::PrivateFolder::open(root.path(), {"a", "b"}, {.create = false});
        ++passed;
      } catch (const fsx::RefusedEntry& e) {
        EXPECT_FALSE(e.reason().empty());
        ++refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << platform::error_text(e);
        break;
      }
    }
  }
  EXPECT_GT(passed, 0);
  EXPECT_GT(refused, 0);
}

// O_EXCL asks for a file made by this open: without O_CREAT it is refused, and nothing is made.
TEST(PrivateFolderTest, ExclusiveWithoutCreateIsRefused) {
  testsupport::TempDir root;
  fsx::PrivateFolder dir = fsx::PrivateFolder::open(root.path(), {"d"});
  try {
    (void)dir.open_record("x", O_RDWR | O_EXCL);
    FAIL() << "opened";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.code(), EINVAL);
  }
  EXPECT_EQ(entries_in(root.file("d")), 0U);
}

// A kept folder is walked once and given again while its path leads to it; a swap makes the next use walk
// again (and refuse the link). A folder kept with its mode as it is stays current at another mode.
TEST(PrivateFolderTest, AKeptFolderIsWalkedAgainOnlyWhenItsPathChanged) {
  testsupport::TempDir root;
  int walks = 0;
  fsx::KeptFolder kept(root.file("a/b"), [&] {
    ++walks;
    return fsx::PrivateFolder::open(root.path(), {"a", "b"}, {.loose = fsx::LooseFolder::Keep, .mode = 0755});
  });
  EXPECT_FALSE(kept.kept());
  const int first = kept.get().fd();
  EXPECT_EQ(kept.get().fd(), first);
  EXPECT_TRUE(kept.kept());
  EXPECT_EQ(walks, 1);
  fs::rename(root.file("a/b"), root.file("a/moved"));
  fs::create_directory_symlink(root.file("a/moved"), root.file("a/b"));
  EXPECT_FALSE(kept.kept());
  EXPECT_THROW((void)kept.get(), fsx::RefusedEntry);
  EXPECT_EQ(walks, 2);
}

TEST(PrivateFolderTest, OnlyRecordsOfThisUserAreOpenedAndNothingBlocks) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& outside)> plant;
    int flags;
    std::string reason;  // "" when it opens
  };
  const std::vector<Case> cases = {
      {"a missing file made", [](const std::string&, const std::string&) {}, O_RDWR | O_CREAT, ""},
      {"a link to a file outside",
       [](const std::string& path, const std::string& outside) {
         testsupport::write_file(outside + "/target", "secret\n");
         fs::create_symlink(outside + "/target", path);
       },
       O_RDWR | O_CREAT | O_TRUNC, "it is a symbolic link"},
      {"a FIFO read", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); },
       O_RDONLY, "it is not a regular file"},
      {"a FIFO written", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); },
       O_WRONLY | O_CREAT, "it is not a regular file"},
      {"a file others can write",
       [](const std::string& path, const std::string&) {
         testsupport::write_file(path, "kept\n");
         ::chmod(path.c_str(), 0622);
       },
       O_RDWR | O_TRUNC, "group or other users can write it (mode 0622)"},
      {"a folder", [](const std::string& path, const std::string&) { fs::create_directory(path); }, O_RDONLY,
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    fs::create_directory(root.file("outside"));
    fsx::PrivateFolder dir = fsx::PrivateFolder::open_tail(root.file("p"), 1);
    c.plant(root.file("p/f"), root.file("outside"));
    // A FIFO has no other end: an open that waited on it would never end, and is let go at the bound.
    testsupport::FifoRelease fifo(root.file("p/f"));
    std::string reason;
    try {
      fsx::File file = dir.open_record("f", c.flags);
      EXPECT_EQ(mode_of(root.file("p/f")), 0600U);
    } catch (const fsx::RefusedEntry& refused) {
      EXPECT_EQ(refused.path(), root.file("p/f"));
      reason = refused.reason();
    }
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(fifo.end()) << "the open waited on the FIFO";
    if (fs::exists(root.file("outside/target"))) {
      EXPECT_EQ(testsupport::read_file(root.file("outside/target")), "secret\n");
    }
    if (fs::is_regular_file(fs::symlink_status(root.file("p/f"))) && !reason.empty()) {
      EXPECT_EQ(testsupport::read_file(root.file("p/f")), "kept\n") << "a refused file is not truncated";
    }
  }
}

TEST(PrivateFolderTest, ALockBeneathAFolderIsAProcessLockOthersSeeAndTasksQueueFor) {
  testsupport::TempDir root;
  fsx::PrivateFolder dir = fsx::PrivateFolder::open_tail(root.file("p"), 1);
  {
    fsx::testing::LockHolder holder(root.file("p/held.lock"));
    try {
      (void)block_on(fsx::LockedFile::acquire_beneath(dir, "held.lock", {.wait_ms = 0}));
      FAIL() << "a lock another process holds was granted";
    } catch (const fsx::LockBusy& busy) {
      EXPECT_EQ(busy.owner(), holder.pid());
      EXPECT_EQ(busy.path(), root.file("p/held.lock"));
    }
  }
  // Tasks of this process queue: the second gets the lock once the first lets go.
  std::vector<std::string> order;
  auto second = [&]() -> Task<void> {
    auto lock = co_await fsx::LockedFile::acquire_beneath(dir, "held.lock", {.wait_ms = 1000});
    order.emplace_back("second");
  };
  auto body = [&]() -> Task<void> {
    auto first = co_await fsx::LockedFile::acquire_beneath(dir, "held.lock", {.wait_ms = 0});
    platform::TaskGroup group;
    group.spawn(second());
    co_await platform::sleep_ms(50);
    order.emplace_back("first");
    first.release();
    co_await group.wait();
  };
  block_on(body());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(PrivateFolderTest, DescriptorLocksOfBothKinds) {
  testsupport::TempDir root;
  const std::string path = root.file("f.lock");
  testsupport::write_file(path, "");
  int a = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  int b = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // An open file's lock conflicts with another open in this very process; a process lock does not.
  EXPECT_TRUE(fsx::try_lock_descriptor(a, fsx::LockKind::OpenFile));
  EXPECT_TRUE(fsx::descriptor_lock_held(b, fsx::LockKind::OpenFile));
  EXPECT_FALSE(fsx::try_lock_descriptor(b, fsx::LockKind::OpenFile));
  ::close(a);
  EXPECT_FALSE(fsx::descriptor_lock_held(b, fsx::LockKind::OpenFile));
  EXPECT_TRUE(fsx::try_lock_descriptor(b, fsx::LockKind::Process));
  EXPECT_FALSE(fsx::descriptor_lock_held(b, fsx::LockKind::Process)) << "own locks never conflict";
  ::close(b);
  fsx::testing::LockHolder holder(path);
  int c = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_TRUE(fsx::descriptor_lock_held(c, fsx::LockKind::Process));
  EXPECT_FALSE(fsx::try_lock_descriptor(c, fsx::LockKind::Process));
  EXPECT_FALSE(fsx::try_lock_descriptor(-1, fsx::LockKind::Process));
  ::close(c);
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
