/*
 * Exercises the file layer against real files, links and FIFOs in a temporary directory. The
 * asynchronous calls are driven to completion by block_on on the test's thread, and the
 * synchronous ones are called directly. The two kinds of call raise different exception types, so
 * failures are checked through two helpers, one per type. Refusals are mostly checked twice: the
 * error code, then that the disk is unchanged. The tests of temporary directories also redirect
 * the process's environment, which their fixture puts back afterwards.
 */
#include "trelmont/fsx/fsx.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "support/run.hpp"
#include "trelmont/errno/errno.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace fsx = trelmont::fsx;
using platform::block_on;
using platform::Task;

namespace {

using testsupport::read_file;
using testsupport::write_file;

// For the synchronous calls (stat, mkdtemp), which raise errno_::Errno.
template <class F>
int errno_of(F&& fn) {
  return testsupport::code_of<trelmont::errno_::Errno>(fn);
}

// For the asynchronous calls, whose failures arrive as platform::OsError once block_on rethrows
// them.
template <class F>
int os_errno_of(F&& fn) {
  return testsupport::code_of<platform::OsError>(fn);
}

class FsxTest : public ::testing::Test {
 protected:
  // Uses lstat, so a link reports its own mode and not its target's. The mask drops the file-type
  // bits and keeps permissions, set-id and sticky bits. When lstat fails, the expectation is
  // recorded and the zeroed struct gives 0.
  static mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // googletest builds a new fixture for each test, so names such as "f" or "d" can be reused
  // between tests.
  testsupport::TempDir dir_;
};

TEST_F(FsxTest, AFileTheUserNamedIsReadAsBytesWithinItsBound) {
  // Four bytes: the three of the byte-order mark and "a". The literal is split because "a" is a
  // hex digit and would otherwise be read as part of \xBF.
  write_file(dir_.file("bom"),
             "\xEF\xBB\xBF"
             "a",
             0644);
  write_file(dir_.file("bad"), "\xFF", 0644);
  EXPECT_EQ(block_on(fsx::read_file_the_user_named(dir_.file("bom"), 4)),
            "\uFEFF"
            "a");
  EXPECT_EQ(block_on(fsx::read_file_the_user_named(dir_.file("bad"), 4)), "\xFF");
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::read_file_the_user_named(dir_.file("missing"), 4)); }), ENOENT);
  // A device that never ends, and a file one byte past the bound, end at the bound.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::read_file_the_user_named("/dev/zero", 4096)); }), EFBIG);
  // The file holds 4 bytes, so a bound of 4 passes above and a bound of 3 refuses it whole instead
  // of cutting it.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::read_file_the_user_named(dir_.file("bom"), 3)); }), EFBIG);
}

TEST_F(FsxTest, WriteKeepsAnExistingFilesModeAndReplacesItsContent) {
  // The old content is longer than the new, so a write that did not truncate would leave a visible
  // tail.
  write_file(dir_.file("secret"), "a much longer old content", 0600);
  block_on(fsx::write_bytes_to_file(dir_.file("secret"), "new", 0644));
  EXPECT_EQ(read_file(dir_.file("secret")), "new");
  EXPECT_EQ(mode_of(dir_.file("secret")), 0600u);

  block_on(fsx::write_to_file(dir_.file("fresh"), "h\u00e9", 0644));
  EXPECT_EQ(read_file(dir_.file("fresh")), "h\xC3\xA9");
  // Clearing 0022 takes nothing from 0644, so the file is expected to have exactly 0644 under a
  // umask of 022.
  EXPECT_EQ(mode_of(dir_.file("fresh")), 0644u & ~0022u);

  // The write must not create the missing parents on its way to ENOENT.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_bytes_to_file(dir_.file("no/such/file"), "x", 0644)); }),
            ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("no")));
}

TEST_F(FsxTest, MakeDirectoryCreatesOutermostFirstOrFails) {
  block_on(fsx::make_directory(dir_.file("a/b/c"), true, false));
  for (auto p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir_.file(p)), 0755u) << p;

  // Without recursive only z is attempted, and its parent x/y is missing. exist_ok forgives EEXIST
  // alone, so ENOENT still comes through.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::make_directory(dir_.file("x/y/z"), false, true)); }), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("x")));

  // Even a regular file counts as an existing path: the call succeeds and leaves the file alone,
  // so success does not prove that a directory is there.
  write_file(dir_.file("file"), "keep", 0644);
  block_on(fsx::make_directory(dir_.file("file"), true, false));
  EXPECT_EQ(read_file(dir_.file("file")), "keep");
  // Already existing: nothing to create, also without exist_ok.
  block_on(fsx::make_directory(dir_.file("a/b"), false, false));
}

TEST_F(FsxTest, ExistsFollowsLinksAndRaisesOtherFailures) {
  write_file(dir_.file("f"), "x", 0644);
  std::filesystem::create_directory(dir_.file("d"));
  // "gone" is never created, so this link has no target and must count as not existing.
  std::filesystem::create_symlink(dir_.file("gone"), dir_.file("dangling"));
  std::filesystem::create_symlink(dir_.file("f"), dir_.file("link-to-file"));
  std::filesystem::create_symlink(dir_.file("d"), dir_.file("link-to-dir"));

  struct Case {
    const char* name;
    bool exists, is_file;
  } cases[] = {{"f", true, true},          {"d", true, false},           {"missing", false, false},
               {"dangling", false, false}, {"link-to-file", true, true}, {"link-to-dir", true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(block_on(fsx::exists(dir_.file(c.name))), c.exists) << c.name;
    EXPECT_EQ(block_on(fsx::exists_as_file(dir_.file(c.name))), c.is_file) << c.name;
  }
  // "f" is a regular file, so looking beneath it is ENOTDIR. Only ENOENT may turn into false.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::exists(dir_.file("f/x"))); }), ENOTDIR);
}

TEST_F(FsxTest, KindFollowsLinksButListingDoesNot) {
  std::filesystem::create_directory(dir_.file("d"));
  std::filesystem::create_symlink(dir_.file("d"), dir_.file("l"));
  std::filesystem::create_symlink(dir_.file("gone"), dir_.file("dangling"));
  // Nobody holds the other end of this FIFO, so a lookup that opened it for blocking reading would
  // hang the test.
  ASSERT_EQ(::mkfifo(dir_.file("p").c_str(), 0644), 0);

  EXPECT_EQ(block_on(fsx::kind(dir_.file("l"))), fsx::FileKind::Directory);
  EXPECT_EQ(block_on(fsx::kind(dir_.file("p"))), fsx::FileKind::Pipe);
  EXPECT_EQ(block_on(fsx::kind("/dev/null")), fsx::FileKind::CharDevice);
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::kind(dir_.file("dangling"))); }), ENOENT);

  auto entries = block_on(fsx::list_directory(dir_.path()));
  // The three one-letter names come first in letter order, and "dangling" with its eight units
  // comes last. The link "l" is SymLink here although kind gave Directory for it above.
  std::vector<fsx::DirectoryEntry> expected = {{dir_.file("d"), "d", fsx::FileKind::Directory},
                                               {dir_.file("l"), "l", fsx::FileKind::SymLink},
                                               {dir_.file("p"), "p", fsx::FileKind::Pipe},
                                               {dir_.file("dangling"), "dangling", fsx::FileKind::SymLink}};
  EXPECT_EQ(entries, expected);
}

TEST_F(FsxTest, ListingOrdersByLengthThenUtf16Units) {
  struct Case {
    std::vector<std::string> names, expected;
  } cases[] = {
      {{".hidden", "zz", "a"}, {"a", "zz", ".hidden"}},
      {{"b", "a.txt", "c"}, {"b", "c", "a.txt"}},
      // Both two UTF-16 units long; U+10000 is a surrogate pair (0xD800...) and so comes before U+FF61,
      // though its UTF-8 bytes sort after.
      {{"\uFF61"
        "a",
        "\U00010000"},
       {"\U00010000",
        "\uFF61"
        "a"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The loop variable is a reference, so its address minus the array's start is the index: case0
    // to case3. A copy would break this.
    std::string sub = dir_.file("case" + std::to_string(&c - cases));
    std::filesystem::create_directory(sub);
    for (const auto& n : c.names) write_file(sub + "/" + n, "");
    std::vector<std::string> names;
    for (const auto& e : block_on(fsx::list_directory(sub))) {
      names.push_back(e.name);
      EXPECT_EQ(e.path, sub + "/" + e.name);
    }
    EXPECT_EQ(names, c.expected);
  }
  write_file(dir_.file("plain"), "", 0644);
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::list_directory(dir_.file("plain"))); }), ENOTDIR);
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::list_directory(dir_.file("missing"))); }), ENOENT);
}

TEST_F(FsxTest, ListingReplacesIllFormedNamesAndStillReadsTheirKind) {
  // Needs a file system that accepts names which are not UTF-8.
  write_file(dir_.file("ok\xFF"
                       "name"),
             "x", 0644);
  auto entries = block_on(fsx::list_directory(dir_.path()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name,
            "ok\uFFFD"
            "name");
  // No file has the replaced name, so a kind looked up through it would fail; it has to come from
  // the entry's raw bytes.
  EXPECT_EQ(entries[0].kind, fsx::FileKind::Regular);
}

TEST_F(FsxTest, ListingOfDotGivesBareNames) {
  write_file(dir_.file("a"), "", 0644);
  // The working directory belongs to the whole process. It is put back before the assertions
  // because a failing ASSERT_EQ returns from the test at once.
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto entries = block_on(fsx::list_directory("."));
  std::filesystem::current_path(old);
  ASSERT_EQ(entries.size(), 1u);
  // The joined path is normalised, so it is "a" and not "./a".
  EXPECT_EQ(entries[0].path, "a");
}

TEST_F(FsxTest, RemoveAndResolve) {
  write_file(dir_.file("f"), "", 0644);
  std::filesystem::create_directories(dir_.file("d/inner"));
  std::filesystem::create_symlink(dir_.file("d"), dir_.file("l"));

  // Goes through the link l to d, then down, up and down again, ending at d/inner. The expected
  // value is canonical too, since the temporary directory may itself lie behind a link.
  EXPECT_EQ(block_on(fsx::resolve(dir_.file("l/inner/../inner"))),
            std::filesystem::canonical(dir_.file("d/inner")).string());
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::resolve(dir_.file("missing"))); }), ENOENT);

  block_on(fsx::remove(dir_.file("f")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("f")));
  // "d" still holds "inner", and remove is not recursive.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::remove(dir_.file("d"))); }), ENOTEMPTY);
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::remove(dir_.file("f"))); }), ENOENT);
}

TEST_F(FsxTest, RemoveTreeRemovesEverythingAndNeverFollowsLinks) {
  // Outside the tree: a directory and a file that links inside the tree point at.
  std::filesystem::create_directories(dir_.file("outside/keep"));
  write_file(dir_.file("outside/keep/file"), "kept", 0644);
  std::filesystem::create_directories(dir_.file("tree/a/b/c"));
  write_file(dir_.file("tree/a/b/c/deep"), "x", 0644);
  write_file(dir_.file("tree/top"), "x", 0644);
  // Mode 0000 must not stop the removal: unlinking needs write permission on the directory, not on
  // the file.
  write_file(dir_.file("tree/a/n\xC3\xA4me with 'quotes'"), "x", 0000);
  std::filesystem::create_symlink(dir_.file("outside"), dir_.file("tree/a/dirlink"));
  std::filesystem::create_symlink(dir_.file("outside/keep/file"), dir_.file("tree/filelink"));
  std::filesystem::create_symlink(dir_.file("nowhere"), dir_.file("tree/dangling"));
  ::mkfifo(dir_.file("tree/a/fifo").c_str(), 0644);

  block_on(fsx::remove_tree(dir_.file("tree")));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_.file("tree"))));
  EXPECT_EQ(read_file(dir_.file("outside/keep/file")), "kept");

  // A link as the root is removed itself; its target stays.
  std::filesystem::create_symlink(dir_.file("outside"), dir_.file("rootlink"));
  block_on(fsx::remove_tree(dir_.file("rootlink")));
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.file("rootlink")));
  EXPECT_EQ(read_file(dir_.file("outside/keep/file")), "kept");

  // A plain file is removed; a missing path is ENOENT.
  block_on(fsx::remove_tree(dir_.file("outside/keep/file")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("outside/keep/file")));
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::remove_tree(dir_.file("missing"))); }), ENOENT);
}

TEST_F(FsxTest, PathsWithNulBytesAreRefused) {
  write_file(dir_.file("a"), "x", 0644);
  // The length 12 covers the NUL and the 11 characters after it; without it the string would end
  // at the NUL. Cut there, the path would name the existing file "a", and the calls below would
  // succeed instead of giving EINVAL.
  std::string nul_path = dir_.file("a") + std::string("\0/etc/passwd", 12);
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::read_record_file(nul_path, 1)); }), EINVAL);
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_bytes_to_file(nul_path, "y", 0644)); }), EINVAL);
  EXPECT_EQ(errno_of([&] { fsx::stat(nul_path); }), EINVAL);
  EXPECT_EQ(read_file(dir_.file("a")), "x");
}

TEST_F(FsxTest, StatDropsTheSubSecondPart) {
  write_file(dir_.file("f"), "", 0644);
  // utimensat takes the access time first, then the modification time. The .9 would round up to
  // 1700000001, so 1700000000 shows that the fraction is dropped.
  struct timespec times[2] = {{1600000000, 500000000}, {1700000000, 900000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("f").c_str(), times, 0), 0);
  auto st = fsx::stat(dir_.file("f"));
  EXPECT_EQ(st.mtime, 1700000000);
  EXPECT_EQ(st.atime, 1600000000);
  EXPECT_EQ(errno_of([&] { fsx::stat(dir_.file("missing")); }), ENOENT);
}

TEST_F(FsxTest, Mkdtemp) {
  // The six X are replaced in place, so the length stays the same and the text before them is
  // kept.
  std::string made = fsx::mkdtemp(dir_.file("t-XXXXXX"));
  EXPECT_EQ(made.size(), dir_.file("t-XXXXXX").size());
  EXPECT_EQ(made.rfind(dir_.file("t-"), 0), 0u);
  EXPECT_EQ(mode_of(made), 0700u);
  // Five X are one too few for a template.
  EXPECT_EQ(errno_of([&] { fsx::mkdtemp(dir_.file("t-XXXXX")); }), EINVAL);

  // The bytes variant returns a name that is not UTF-8 unchanged, while mkdtemp decodes the path
  // strictly and raises.
  std::string bytes = fsx::mkdtemp_bytes(dir_.file("\xFF-XXXXXX"));
  EXPECT_TRUE(std::filesystem::is_directory(bytes));
  EXPECT_THROW(fsx::mkdtemp(dir_.file("\xFE-XXXXXX")), platform::utf::Utf8Error);
}

// Points the temporary root at a known folder by changing environment variables, which are shared
// by the whole process, so these tests must not run beside others in one process.
class TemporaryDirectoryTest : public FsxTest {
 protected:
  void SetUp() override {
    FsxTest::SetUp();
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
      // The value is copied into a string before unsetenv, after which the pointer from getenv may
      // no longer be valid.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    std::filesystem::create_directory(dir_.file("root"));
    ::setenv("TMPDIR", dir_.file("root").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    // TMPDIR is unset first, so a variable that was absent before the test stays absent and the
    // others get their old values.
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    FsxTest::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(TemporaryDirectoryTest, RunsInANewDirectoryUnderTheTemporaryRootAndRemovesIt) {
  std::string seen;
  auto body = [&](std::string d) -> Task<int> {
    seen = d;
    co_await fsx::write_to_file(d + "/inner", "x", 0644);
    // The removal must delete this link and leave its target, which is checked at the end.
    std::filesystem::create_symlink(dir_.file("outside"), d + "/link");
    co_return 7;
  };
  write_file(dir_.file("outside"), "stays", 0644);
  // T is given explicitly because it cannot be deduced from a lambda through the std::function
  // parameter.
  EXPECT_EQ(block_on(fsx::with_temporary_directory<int>("job-XXXXXX", body)), 7);
  EXPECT_EQ(seen.rfind(dir_.file("root/job-"), 0), 0u);
  EXPECT_EQ(seen.size(), dir_.file("root/job-XXXXXX").size());
  EXPECT_FALSE(std::filesystem::exists(seen));
  EXPECT_EQ(read_file(dir_.file("outside")), "stays");
}

TEST_F(TemporaryDirectoryTest, RemovesTheDirectoryWhenTheBodyRaisesOrIsCancelled) {
  std::string seen;
  auto failing = [&](std::string d) -> Task<void> {
    seen = d;
    throw platform::Failure("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is raised when the task
    // is awaited and not by the call itself.
    co_return;
  };
  try {
    block_on(fsx::with_temporary_directory("job-XXXXXX", failing));
    FAIL() << "expected the body's error";
  } catch (const platform::Failure& f) {
    EXPECT_EQ(f.text(), "Failure(boom)");
  }
  EXPECT_EQ(seen.rfind(dir_.file("root/job-"), 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(seen));

  seen.clear();
  auto slow = [&](std::string d) -> Task<void> {
    seen = d;
    co_await platform::sleep_ms(10'000);
  };
  // An absolute template is not placed under the temporary root: the directory appears directly in
  // dir_, not in dir_/root.
  auto run = [&]() -> Task<void> { co_await fsx::with_temporary_directory(dir_.file("abs-XXXXXX"), slow); };
  // The 30 ms limit cancels the ten-second sleep. The directory must already be gone when
  // TimeoutError arrives here.
  EXPECT_THROW(block_on(platform::with_timeout_void(30, run)), platform::TimeoutError);
  EXPECT_EQ(seen.rfind(dir_.file("abs-"), 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(seen));
}

// "zz" sorts before "aaa" because it is shorter. With path and name equal, the kind decides, and
// Regular is declared before Directory.
TEST(DirectoryEntry, OrdersFieldByFieldWithShorterTextsFirst) {
  fsx::DirectoryEntry a{"zz", "zz", fsx::FileKind::Regular};
  fsx::DirectoryEntry b{"aaa", "aaa", fsx::FileKind::Other};
  fsx::DirectoryEntry c{"zz", "zz", fsx::FileKind::Directory};
  EXPECT_LT(a, b);
  EXPECT_LT(a, c);
  EXPECT_NE(a, c);
  EXPECT_LT(fsx::FileKind::Other, fsx::FileKind::CharDevice);
}

}  // namespace

namespace {

TEST_F(FsxTest, WriteNoFollowRefusesALinkInTheFinalComponent) {
  write_file(dir_.file("real"), "old", 0644);
  std::filesystem::create_symlink(dir_.file("real"), dir_.file("link"));
  std::filesystem::create_symlink(dir_.file("missing"), dir_.file("dangling"));
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_bytes_no_follow(dir_.file("link"), "new", 0644)); }),
            ELOOP);
  // An open that creates and follows links would make the file "missing" through this link, so its
  // absence is checked below.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_bytes_no_follow(dir_.file("dangling"), "new", 0644)); }),
            ELOOP);
  EXPECT_EQ(read_file(dir_.file("real")), "old");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
  // Links in earlier components are followed as usual; new files get the mode.
  std::filesystem::create_directory(dir_.file("d"));
  std::filesystem::create_symlink(dir_.file("d"), dir_.file("d-link"));
  block_on(fsx::write_bytes_no_follow(dir_.file("d-link/new"), "x", 0600));
  EXPECT_EQ(read_file(dir_.file("d/new")), "x");
  EXPECT_EQ(mode_of(dir_.file("d/new")), 0600u);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
