/*
 * Checks confinement against real links on disk, where the outcome depends on where a link leads
 * and not on how the path is spelt. The fixture adds to the shared tree a directory whose name
 * merely begins with the workspace's. Each test gets a fresh tree, so links made in one are not
 * seen by another.
 */
#include "trelmont/fsx/confine.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"
#include "trelmont/fsx/escape_tree_test.hpp"

namespace fsx = trelmont::fsx;
namespace fs = std::filesystem;

namespace {

class ConfineTest : public fsx::testing::EscapeTree {
 protected:
  ConfineTest() : EscapeTree("src-link") {
    // A sibling whose name starts with the workspace's name.
    fs::create_directories(dir_.path() + "/wsx");
    // Resolves to ".../wsx", which a plain prefix comparison would take as lying below ".../ws".
    fs::create_symlink(dir_.path() + "/wsx", ws() + "/sibling");
  }
};

TEST_F(ConfineTest, PathsThatStayInsideThroughTheFileSystem) {
  // `up` leads to the workspace's parent, so "/src/deep/up/ws" leaves and comes back: only the
  // final place counts.
  for (const std::string rel : {"", "/src", "/src/a.txt", "/src/new/deeper/file", "/src-link/a.txt",
                                "/src-link/new-file", "/new-dir/new-file", "/src/deep/up/ws"}) {
    EXPECT_TRUE(fsx::stays_within_blocking(ws(), ws() + rel)) << rel;
  }
  // The root may itself be reached through a link.
  fs::create_symlink(ws(), dir_.path() + "/ws-alias");
  EXPECT_TRUE(fsx::stays_within_blocking(dir_.path() + "/ws-alias", ws() + "/src/a.txt"));
  EXPECT_TRUE(fsx::stays_within_blocking(ws(), dir_.path() + "/ws-alias/src"));
}

TEST_F(ConfineTest, LinksThatLeadOutsideAreRefused) {
  for (const std::string rel : {"/key-link", "/dir-link", "/dir-link/key", "/dir-link/new-file",
                                "/src/deep/up", "/src/deep/up/wsx", "/sibling", "/sibling/new"}) {
    EXPECT_FALSE(fsx::stays_within_blocking(ws(), ws() + rel)) << rel;
  }
  EXPECT_FALSE(fsx::stays_within_blocking(ws(), outside_.path() + "/secret/key"));
}

TEST_F(ConfineTest, UnresolvableLinksAndParentStepsBelowMissingEntriesAreRefused) {
  EXPECT_FALSE(fsx::stays_within_blocking(ws(), ws() + "/dangling"));
  EXPECT_FALSE(fsx::stays_within_blocking(ws(), ws() + "/loop"));
  EXPECT_FALSE(fsx::stays_within_blocking(ws(), ws() + "/missing/../../etc"));
  // A missing root keeps its missing rest when resolved, and the workspace is then its parent, not
  // below it.
  EXPECT_FALSE(fsx::stays_within_blocking(ws() + "/no-such-root-link/x", ws()));
}

TEST_F(ConfineTest, ResolveExistingPrefixKeepsTheMissingRest) {
  std::string real_ws = fs::canonical(ws());
  EXPECT_EQ(fsx::resolve_existing_prefix(ws() + "/src-link/new/x"), real_ws + "/src/new/x");
  EXPECT_EQ(fsx::resolve_existing_prefix(ws() + "//src/./a.txt"), real_ws + "/src/a.txt");
  EXPECT_EQ(fsx::resolve_existing_prefix("/"), "/");
}

TEST(ConfineText, ComponentWise) {
  EXPECT_TRUE(fsx::is_within_text("/ws", "/ws"));
  EXPECT_TRUE(fsx::is_within_text("/ws", "/ws/a"));
  EXPECT_FALSE(fsx::is_within_text("/ws", "/wsx/a"));
  EXPECT_FALSE(fsx::is_within_text("/ws", "/WS/a"));
  // The root "/" already ends in the separator; with another appended, "/etc" would not begin with
  // "//".
  EXPECT_TRUE(fsx::is_within_text("/", "/etc"));
}

}  // namespace
