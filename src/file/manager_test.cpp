/*
 * Checks the path rule at both its levels: as text alone, under a root that need not exist, and
 * against the file system, with real links between two temporary directories. Both levels are
 * given paths that must pass and paths that must be refused. A refusal is an empty optional, not
 * an exception.
 */
#include "file/manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"

namespace {

// /wsx/a begins with the root's text yet is refused, since a match must end at a whole name; /WS/a
// is refused because case counts.
TEST(Manager, ResolveScopedIsLexical) {
  file::Manager m = file::manager("/ws/");
  EXPECT_EQ(m.root(), "/ws");
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  } cases[] = {
      {"", "/ws"},
      {".", "/ws"},
      {"/ws", "/ws"},
      {"docs/a.md", "/ws/docs/a.md"},
      {"/ws/docs/../a.md", "/ws/a.md"},
      {"/ws//a/./b", "/ws/a/b"},
      {"a/../b", "/ws/b"},
      {"a\\b", "/ws/a\\b"},
      {"/wsx/a", std::nullopt},
      {"../x", std::nullopt},
      {"/ws/../etc/x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/WS/a", std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m.resolve_scoped(c.path), c.expected) << c.path;
}

TEST(Manager, ARelativeRootIsTakenFromTheWorkingDirectory) {
  std::string cwd = std::filesystem::current_path();
  file::Manager dot(".");
  EXPECT_EQ(dot.root(), cwd);
  EXPECT_EQ(dot.resolve_scoped("a/b"), cwd + "/a/b");
  EXPECT_EQ(file::Manager("sub/").resolve_scoped("x"), cwd + "/sub/x");
}

TEST(Manager, ResolveConfinedFollowsLinks) {
  testsupport::TempDir ws, outside;
  testsupport::write_file(outside.file("secret"), "s");
  testsupport::write_file(ws.file("inside"), "i");
  std::filesystem::create_symlink(outside.file("secret"), ws.file("leak"));
  std::filesystem::create_symlink(ws.file("inside"), ws.file("alias"));
  file::Manager m(ws.path());
  // The link's own path comes back, not its target's.
  EXPECT_EQ(platform::block_on(m.resolve_confined("alias")), ws.file("alias"));
  // Nothing exists at new/file, so a file still to be created can pass.
  EXPECT_EQ(platform::block_on(m.resolve_confined("new/file")), ws.file("new/file"));
  EXPECT_EQ(platform::block_on(m.resolve_confined("leak")), std::nullopt);
  EXPECT_EQ(platform::block_on(m.resolve_confined("../x")), std::nullopt);
}

}  // namespace
