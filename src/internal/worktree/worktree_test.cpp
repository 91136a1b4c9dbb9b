/*
 * Checks the worktree functions at two levels: slugs, containment and porcelain parsing on plain
 * strings, then planning, creating, listing and removing against git in temporary repositories.
 * block_on finishes each task before the next line runs, so the effect on disk can be checked
 * between steps. The repository test is one sequence, in which the later listings and removals
 * depend on the worktrees created earlier.
 */
#include "internal/worktree/worktree.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/worktree/repo_test.hpp"
#include "support/run.hpp"

namespace internal::worktree {
namespace {

namespace fs = std::filesystem;
using platform::block_on;
using testsupport::TempDir;

TEST(WorktreeSlug, Table) {
  struct Case {
    std::string key, slug;
  };
  // The limit of 32 is met twice: forty letters are cut to 32, while after 31 letters the dash for
  // the space would be the 32nd character and is dropped from the end, leaving 31. In the accented
  // key, two non-ASCII bytes and a space make a single dash.
  const Case cases[] = {
      {"Add search index", "add-search-index"},
      {"  ##Refactor: Parser 2!!", "refactor-parser-2"},
      {"\xC3\xA9\xC3\xA8", "task"},
      {std::string(40, 'A'), std::string(32, 'a')},
      {std::string(31, 'b') + " tail", std::string(31, 'b')},
      {"caf\xC3\xA9 time", "caf-time"},
      {"", "task"},
  };
  for (const auto& c : cases) EXPECT_EQ(worktree_slug(c.key), c.slug) << c.key;
}

TEST(WorktreePaths, ContainmentAndDefaults) {
  EXPECT_TRUE(path_is_inside_base_dir("/base/dir", "/base/dir"));
  EXPECT_TRUE(path_is_inside_base_dir("/base/dir/../dir/x", "/base/dir"));
  // A bare string prefix test would wrongly accept this sibling directory.
  EXPECT_FALSE(path_is_inside_base_dir("/base/dir-other", "/base/dir"));
  EXPECT_EQ(default_worktree_base_dir("/home/u/books/atlas"),
            "/home/u/books/.tmp/products/tarnwick/worktrees/atlas");
}

TEST(WorktreePorcelain, ParsesManagedRecordsOnly) {
  const std::string out =
      "worktree /r/app\nHEAD 1111\nbranch refs/heads/main\n\n"
      "worktree /b/one\nHEAD 2222\nbranch refs/heads/tarnwick/one\n\n"
      "worktree /elsewhere/two\nHEAD 3333\nbranch refs/heads/x\n\n"
      "worktree /b/detached\nHEAD 4444\ndetached\n\n"
      "worktree /b\nbranch refs/heads/base  \n\n"
      "worktree /b/last\nbranch refs/heads/last";
  // Six records give four handles: /r/app and /elsewhere/two lie outside /b, whereas /b itself
  // counts as inside. The last record has no blank line after it and must still be returned, and
  // the blanks after "base" must not reach the branch name.
  auto handles = parse_worktree_list_output("/r/app", "/b", out);
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(handles[0], (WorktreeHandle{"/r/app", "/b/one", "tarnwick/one", "one"}));
  EXPECT_EQ(handles[1], (WorktreeHandle{"/r/app", "/b/detached", "", "detached"}));
  EXPECT_EQ(handles[2].branch_name, "base");
  EXPECT_EQ(handles[3].task_key, "last");
  EXPECT_EQ(platform::json::write(handles[0].to_json()),
            R"({"repo_root":"/r/app","path":"/b/one","branch_name":"tarnwick/one","task_key":"one"})");
}

// A real repository with one commit, git isolated from the machine's configuration.
using fixtures::Repo;

TEST(Worktrees, PlanCreateListRemoveInARealRepository) {
  Repo repo;
  auto handle = block_on(plan_worktree(repo.root + "/.", "Add search index"));
  std::string base = fs::path(repo.root).parent_path().string() + "/.tmp/products/tarnwick/worktrees/app";
  EXPECT_EQ(handle, (WorktreeHandle{repo.root, base + "/add-search-index", "tarnwick/add-search-index",
                                    "Add search index"}));
  EXPECT_FALSE(fs::exists(handle.path));
  block_on(create_worktree(handle, std::nullopt, false));
  EXPECT_TRUE(fs::exists(handle.path + "/a.txt"));
  // A given branch name replaces the derived one only; the path still comes from the task key.
  auto other = block_on(plan_worktree(repo.root, "other", std::nullopt, std::string("feature/x")));
  EXPECT_EQ(other.path, base + "/other");
  block_on(create_worktree(other, std::string("HEAD"), false));

  auto listing = block_on(list_worktrees(repo.root + "/."));
  EXPECT_EQ(listing.repo_root, repo.root);
  EXPECT_EQ(listing.base_dir, base);
  // The main checkout is a worktree to git too, but it lies outside the base directory and is not
  // counted.
  ASSERT_EQ(listing.worktrees.size(), 2u);
  EXPECT_EQ(listing.worktrees[0].branch_name, "tarnwick/add-search-index");
  EXPECT_EQ(listing.worktrees[0].task_key, "add-search-index");
  EXPECT_EQ(listing.worktrees[1].branch_name, "feature/x");

  testsupport::write_file(handle.path + "/a.txt", "changed\n");
  // Without force, git refuses to remove a worktree with modified files.
  EXPECT_THROW(block_on(remove_worktree_path(repo.root, handle.path, std::nullopt, false)), std::exception);
  // Here the repository comes from the third argument, not from the caller's directory.
  block_on(remove_worktree_path("/", handle.path, repo.root, true));
  EXPECT_FALSE(fs::exists(handle.path));
  EXPECT_EQ(block_on(list_worktrees(repo.root)).worktrees.size(), 1u);
}

TEST(Worktrees, ARelativeRemovalPathCountsFromTheCallersDirectory) {
  Repo repo;
  fs::create_directories(repo.root + "/sub");
  std::string near = repo.dir.path() + "/repos/wt";  // "../wt" from the root would be repos/../wt
  std::string far = repo.dir.path() + "/wt";
  repo.git({"worktree", "add", "-q", "-b", "near", near});
  repo.git({"worktree", "add", "-q", "-b", "far", far});
  // From sub, "../../wt" leads to the near worktree; from the root it would lead to the far one.
  // Both exist, so resolving from the wrong directory removes the wrong one and fails both checks
  // below.
  block_on(remove_worktree_path(repo.root + "/sub", "../../wt", repo.root, false));
  EXPECT_FALSE(fs::exists(near));
  EXPECT_TRUE(fs::exists(far + "/a.txt"));
  EXPECT_EQ(resolve_worktree_path("/a/b", "../c/./d"), "/a/c/d");
  EXPECT_EQ(resolve_worktree_path("/a/b", "/x/../y"), "/y");
}

TEST(Worktrees, OutsideARepository) {
  TempDir t;
  try {
    block_on(plan_worktree(t.path(), "x"));
    // Reached only when nothing was thrown, which would otherwise let the test pass.
    ADD_FAILURE();
  } catch (const platform::Failure& e) {
    EXPECT_EQ(e.message(), "No git repository found for worktree planning: " + t.path());
  }
  EXPECT_THROW(block_on(list_worktrees(t.path())), platform::Failure);
}

}  // namespace
}  // namespace internal::worktree
