#include "tools/enter_worktree/worktree_tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/worktree/repo_test.hpp"
#include "support/run.hpp"
#include "tools/test_support.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testing::result_or_message;
using testsupport::TempDir;

// The repository, with a subdirectory "sub" for the tools' working directory.
struct Repo : internal::worktree::fixtures::Repo {
  Repo() { fs::create_directories(root + "/sub"); }
};

TEST(WorktreeTools, EnterReuseListExit) {
  Repo repo;
  std::string cwd = repo.root + "/sub";
  auto enter = enter_worktree::create(cwd);
  auto exit = exit_worktree::create(cwd);
  auto list = list_worktrees::create(cwd);
  std::string base = fs::path(repo.root).parent_path().string() + "/.tmp/products/tarnwick/worktrees/app";
  std::string handle =
      R"({"repo_root":")" + repo.root + R"(","path":")" + base +
      R"(/refactor-parser-2","branch_name":"tarnwick/refactor-parser-2","task_key":"  ##Refactor: Parser 2!!"})";
  EXPECT_EQ(
      result_or_message(enter, R"({"task_key":"  ##Refactor: Parser 2!!","force_new_branch":"true"})"),
      R"({"handle":)" + handle +
          R"(,"created":true,"note":"Worktree created. Use this path explicitly in follow-up tools or shell commands."})");
  EXPECT_EQ(
      result_or_message(enter, R"({"task_key":"  ##Refactor: Parser 2!!"})"),
      R"({"handle":)" + handle +
          R"(,"created":false,"note":"Existing worktree reused. Use this path explicitly in follow-up tools or shell commands."})");
  EXPECT_EQ(result_or_message(list, "[1]"),
            R"({"repo_root":")" + repo.root + R"(","current_cwd":")" + cwd + R"(","worktrees":[)" +
                handle.substr(0, handle.find("\"task_key\"")) + R"("task_key":"refactor-parser-2"}]})");

  // A dirty worktree is removed only when the model forces it with JSON true.
  std::string wt = base + "/refactor-parser-2";
  testsupport::write_file(wt + "/a.txt", "changed\n");
  EXPECT_EQ(result_or_message(exit, R"({"path":")" + wt + R"("})").rfind("Error removing worktree: ", 0), 0u);
  EXPECT_EQ(result_or_message(exit, R"({"path":")" + wt + R"(","force":"yes"})")
                .rfind("Error removing worktree: ", 0),
            0u);
  EXPECT_TRUE(fs::exists(wt));
  EXPECT_EQ(result_or_message(exit, R"({"path":")" + wt + R"(","force":true})"),
            R"({"path":")" + wt + R"(","repo_root":")" + repo.root + R"(","removed":true})");
  EXPECT_FALSE(fs::exists(wt));
}

TEST(WorktreeTools, ARelativePathIsReadFromTheToolsDirectoryForCheckAndRemoval) {
  Repo repo;
  std::string cwd = repo.root + "/sub";
  std::string parent = fs::path(repo.root).parent_path().string();
  std::string managed = parent + "/.tmp/products/tarnwick/worktrees/app/x";
  // The same relative text read from the repository root instead leads one level higher, outside.
  std::string outside = fs::path(parent).parent_path().string() + "/.tmp/products/tarnwick/worktrees/app/x";
  repo.git({"worktree", "add", "-q", "-b", "in", managed});
  repo.git({"worktree", "add", "-q", "-b", "out", outside});
  testsupport::write_file(managed + "/a.txt", "dirty\n");
  testsupport::write_file(outside + "/a.txt", "dirty\n");

  auto exit = exit_worktree::create(cwd);
  std::string relative = "../../.tmp/products/tarnwick/worktrees/app/x";
  EXPECT_EQ(result_or_message(exit, R"({"path":")" + relative + R"(","force":true})"),
            R"({"path":")" + relative + R"(","repo_root":")" + repo.root + R"(","removed":true})");
  EXPECT_FALSE(fs::exists(managed));
  EXPECT_EQ(testsupport::read_file(outside + "/a.txt"), "dirty\n");
  // Given the repository root, the relative path still counts from the tool's directory.
  std::string again = result_or_message(
      exit, R"({"path":")" + relative + R"(","repo_root":")" + repo.root + R"(","force":true})");
  EXPECT_EQ(again.rfind("Error removing worktree: ", 0), 0u) << again;
  EXPECT_EQ(testsupport::read_file(outside + "/a.txt"), "dirty\n");
}

TEST(WorktreeTools, RefusalsAndErrors) {
  Repo repo;
  auto enter = enter_worktree::create(repo.root);
  auto exit = exit_worktree::create(repo.root);
  EXPECT_EQ(result_or_message(enter, R"({"task_key":5})"), "Error: 'task_key' parameter is required");
  EXPECT_EQ(result_or_message(exit, R"({})"), "Error: 'path' parameter is required");
  EXPECT_EQ(result_or_message(enter, R"({"task_key":"x","branch_name":"--orphan"})"),
            R"(Error planning worktree: branch name must not begin with "-": --orphan)");
  EXPECT_EQ(result_or_message(enter, R"({"task_key":"x","commit":"-q"})"),
            R"(Error planning worktree: commit must not begin with "-": -q)");
  // The repository itself and any path outside the managed folder are never removed.
  for (const std::string& p : {repo.root, repo.dir.path(), std::string("../elsewhere")}) {
    std::string m = result_or_message(exit, R"({"path":")" + p + R"(","force":true})");
    EXPECT_EQ(m.rfind("Error removing worktree: ", 0), 0u) << p;
    EXPECT_NE(m.find("only worktrees inside"), std::string::npos) << m;
  }
  EXPECT_TRUE(fs::exists(repo.root + "/a.txt"));
  TempDir outside;
  std::string m = result_or_message(enter_worktree::create(outside.path()), R"({"task_key":"x"})");
  EXPECT_EQ(m, "Error planning worktree: Failure(No git repository found for worktree planning: " +
                   outside.path() + ")");
  EXPECT_EQ(
      result_or_message(list_worktrees::create(outside.path()), "{}").rfind("Error listing worktrees: ", 0),
      0u);
}

}  // namespace
}  // namespace tools
