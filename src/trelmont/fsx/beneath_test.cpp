#include "trelmont/fsx/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/escape_tree_test.hpp"

namespace fsx = trelmont::fsx;
namespace fs = std::filesystem;

namespace {

using testsupport::read_file;
using testsupport::write_file;

class BeneathTest : public fsx::testing::EscapeTree {
 protected:
  BeneathTest() : EscapeTree("src-abs") {  // absolute, but inside
    fs::create_symlink("src", ws() + "/src-rel");
  }

  // The errno an open of `relative` fails with, or 0.
  int open_errno(const std::string& relative, int flags = O_RDONLY) const {
    try {
      fsx::Beneath(ws()).open(relative, flags);
      return 0;
    } catch (const platform::OsError& e) {
      return e.code();
    }
  }
};

TEST_F(BeneathTest, LinksAreFollowedOnlyWhileTheyStayInside) {
  struct Case {
    const char* relative;
    int error;
  } cases[] = {
      {"", 0},
      {"src/a.txt", 0},
      {"src-abs/a.txt", 0},
      {"src-rel/a.txt", 0},
      {"src/deep/up/ws/src/a.txt", 0},
      {"key-link", EXDEV},
      {"dir-link/key", EXDEV},
      {"dir-link", EXDEV},
      {"src/deep/up", EXDEV},
      {"dangling", EXDEV},
      {"loop", ELOOP},
      {"src/missing", ENOENT},
      {"src/a.txt/x", ENOTDIR},
  };
  for (const auto& c : cases) EXPECT_EQ(open_errno(c.relative), c.error) << c.relative;
  fsx::Beneath beneath(ws());
  EXPECT_TRUE(beneath.leads_outside("dir-link/new-file"));
  EXPECT_FALSE(beneath.leads_outside("src/new-file"));
}

TEST_F(BeneathTest, WritesCreateOnlyInsideAndNeverFollowTheirLastComponent) {
  fsx::Beneath beneath(ws());
  beneath.write_file("new/dir/f.txt", "x", 0644, {.create_parents = true});
  EXPECT_EQ(read_file(ws() + "/new/dir/f.txt"), "x");
  beneath.replace_file("src-abs/a.txt", "replaced", std::nullopt, false);
  EXPECT_EQ(read_file(ws() + "/src/a.txt"), "replaced");
  auto code = [&](auto op) {
    try {
      op();
      return 0;
    } catch (const platform::OsError& e) {
      return e.code();
    }
  };
  EXPECT_EQ(code([&] { beneath.write_file("dir-link/new", "x", 0644, {.create_parents = true}); }), EXDEV);
  EXPECT_EQ(code([&] { beneath.write_file("src-rel", "x", 0644, {}); }), ELOOP);
  EXPECT_EQ(code([&] { beneath.replace_file("key-link", "x", std::nullopt, false); }), ELOOP);
  EXPECT_EQ(code([&] { beneath.remove("dir-link/key"); }), EXDEV);
  EXPECT_FALSE(fs::exists(outside_.path() + "/secret/new"));
  EXPECT_EQ(read_file(outside_.path() + "/secret/key"), "k");
  // A link to outside is not removed either; one that stays inside is removed as the link itself.
  EXPECT_EQ(code([&] { beneath.remove("key-link"); }), EXDEV);
  EXPECT_TRUE(fs::is_symlink(ws() + "/key-link"));
  beneath.remove("src-rel");
  EXPECT_FALSE(fs::is_symlink(ws() + "/src-rel"));
  EXPECT_TRUE(fs::is_directory(ws() + "/src"));
  beneath.rename("new/dir/f.txt", "src/moved.txt", false);
  EXPECT_EQ(read_file(ws() + "/src/moved.txt"), "x");
}

TEST_F(BeneathTest, ReadsTakeOnlyRegularFilesWithinTheBound) {
  ASSERT_EQ(::mkfifo((ws() + "/pipe").c_str(), 0644), 0);
  fsx::Beneath beneath(ws());
  auto error = [&](const std::string& relative, std::uint64_t bound) -> std::string {
    try {
      beneath.read_regular(relative, bound);
      return "";
    } catch (const platform::OsError& e) {
      return e.text();
    }
  };
  EXPECT_EQ(beneath.read_regular("src/a.txt", 1), "a");
  EXPECT_EQ(error("src/a.txt", 0), "read (larger than 0 bytes) '" + ws() + "/src/a.txt': File too large");
  EXPECT_EQ(error("pipe", 100), "read (not a regular file) '" + ws() + "/pipe': Invalid argument");
  EXPECT_EQ(error("src", 100), "read '" + ws() + "/src': Is a directory");
}

// A descriptor of `path` open for reading, closed at the end.
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// The read calls this process has made so far (syscr of /proc/self/io).
long read_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return -1;
}

TEST(ReadDescriptorWithStatus, TakesWhatTheFileHoldsNowWithinTheBound) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f";
  // The buffer read_descriptor_into reads each case into, which holds the case before's bytes (more or
  // fewer than this one's) or, first, more than any case: it ends holding exactly the file's bytes.
  std::string kept(20000, 'x');
  // The status is taken when the file holds `before` bytes; the file holds `now` bytes when it is read.
  struct Case {
    std::size_t before, now, bound;
    bool too_large;
  } cases[] = {
      {0, 0, 10, false},        {5, 5, 5, false},
      {5, 5, 4, true},          {5, 9000, 100000, false},  // grew after its status: read on to its end
      {9000, 5, 100000, false},  // shrank: the shorter content, no wait for the rest
      {5, 9000, 8999, true},     // grew past the bound: refused, not cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.now) + " bytes, bound " +
                 std::to_string(c.bound));
    write_file(path, std::string(c.before, 'b'));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::string content(c.now, 'n');
    write_file(path, content);
    OpenFile file(path);
    try {
      EXPECT_EQ(fsx::read_descriptor_with_status(file.fd, path, c.bound, st), content);
      EXPECT_FALSE(c.too_large);
    } catch (const platform::OsError& e) {
      EXPECT_TRUE(c.too_large) << e.text();
      EXPECT_EQ(e.code(), EFBIG);
    }
    OpenFile again(path);
    try {
      fsx::read_descriptor_into(again.fd, path, c.bound, st, kept);
      EXPECT_EQ(kept, content);
      EXPECT_FALSE(c.too_large);
    } catch (const platform::OsError& e) {
      EXPECT_TRUE(c.too_large) << e.text();
      EXPECT_EQ(e.code(), EFBIG);
    }
  }
}

TEST(ReadDescriptor, ReadsARegularFileInOneCall) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/f";
  // What looking at the counter costs, to subtract.
  const long looked = read_calls();
  const long look = read_calls() - looked;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
    write_file(path, std::string(size, 'x'));
    OpenFile file(path);
    const long before = read_calls();
    EXPECT_EQ(fsx::read_descriptor(file.fd, path, 100000).size(), size);
    EXPECT_EQ(read_calls() - before - look, 1) << size << " bytes";
  }
}

}  // namespace
