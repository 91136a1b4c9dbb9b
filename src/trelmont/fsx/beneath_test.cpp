#include "trelmont/fsx/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
