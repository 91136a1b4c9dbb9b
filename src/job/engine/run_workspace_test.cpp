#include "job/engine/run_workspace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "job/test_env.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;

// A temporary HOME with a git identity, no system git configuration, and the working directory moved into
// a scratch directory (relative run workspaces land there); all restored afterwards.
class RunWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save({"HOME", "GIT_CONFIG_NOSYSTEM"});
    jobtest::use_git_home(home());
    old_cwd_ = fs::current_path();
    fs::create_directories(dir_.file("cwd"));
    fs::current_path(dir_.file("cwd"));
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    saved_.restore();
  }
  std::string home() const { return dir_.file("home"); }
  std::string suite() const { return dir_.file("suite"); }

  job::JobDefinition definition(boost::json::value config = boost::json::object()) const {
    job::JobDefinition d;
    d.id = "job";
    d.kind = "job.proposal";
    d.config = std::move(config);
    return d;
  }
  job::JobRun run(const std::string& id) const {
    job::JobRun r;
    r.id = id;
    r.job_id = "job";
    return r;
  }
  std::string git(const std::string& dir, std::vector<std::string> args) {
    return block_on(job::git_stdout(dir, std::move(args)));
  }

  testsupport::TempDir dir_;
  job::SystemStore store_{dir_.file("suite/.ostrane/products/tarnwick/jobs")};
  fs::path old_cwd_;
  jobtest::SavedEnvironment saved_;
};

TEST_F(RunWorkspaceTest, PrepareMakesARepositoryWithItsFirstCommit) {
  auto d = definition(boost::json::object{{"workspace", "  " + suite() + "\t"}});
  block_on(store_.save_definition(d));
  auto prepared = block_on(job::prepare_run_workspace(store_, d, run("r1")));
  std::string dir = suite() + "/.ostrane/products/tarnwick/jobs/r1";
  EXPECT_EQ(prepared.workspace_dir, dir);
  EXPECT_EQ(store_.get_run("r1")->workspace_dir, dir);
  EXPECT_EQ(testsupport::read_file(dir + "/run.json"),
            R"({"job_id":"job","run_id":"r1","parent_run_id":null,"parent_step_id":null,"workspace_dir":")" +
                dir + R"(","source_workspace":")" + suite() + R"(","depth":0})");
  EXPECT_EQ(git(dir, {"log", "--format=%s|%an|%ae"}),
            "tarnwick: initialize workspace|Tarnwick|tarnwick@localhost");
  EXPECT_EQ(git(dir, {"ls-files"}), "run.json");

  // A second preparation reuses the directory and adds no commit for an unchanged tree.
  auto again = block_on(job::prepare_run_workspace(store_, d, prepared));
  EXPECT_EQ(again.workspace_dir, dir);
  EXPECT_EQ(git(dir, {"rev-list", "--count", "HEAD"}), "1");

  // Checkpoints: clean tree false; dirty tree true with the caller's message.
  EXPECT_FALSE(block_on(job::checkpoint_run_workspace(store_, "r1", "clean")));
  testsupport::write_file(dir + "/outputs.md", "x");
  EXPECT_TRUE(block_on(job::checkpoint_run_workspace(store_, "r1", "step done")));
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%s"}), "step done");
  EXPECT_FALSE(block_on(job::checkpoint_run_workspace(store_, "unknown", "m")));
}

// A checkpoint git does not commit is no success: the run's log gets an event naming the checkpoint, the git
// command and git's line, with the step and the time given, and the checkpoint gives false. After a refused
// add no commit is made; a commit git fails (the user's signing program fails) is said the same way.
TEST_F(RunWorkspaceTest, ACheckpointNotCommittedIsLoggedForTheRun) {
  auto d = definition(boost::json::object{{"workspace", suite()}});
  block_on(store_.save_definition(d));
  auto prepared = block_on(job::prepare_run_workspace(store_, d, run("r1")));
  const std::string dir = *prepared.workspace_dir;
  const std::string gitconfig = home() + "/.gitconfig";
  const std::string identity = testsupport::read_file(gitconfig);
  struct Row {
    std::string repository_config, user_config, command, line;
  } rows[] = {
      {"[filter \"vault\"]\n\trequired = true\n", "", "add",
       "git add is refused: 'secret.txt' takes the filter 'vault', which only the repository's own "
       "configuration "
       "names and which it marks required"},
      // The repository's process over the user's own clean command: the user's filter could not run.
      {"[filter \"vault\"]\n\tprocess = false\n", "[filter \"vault\"]\n\tclean = sed s/^/sealed:/\n", "add",
       "git add is refused: 'secret.txt' takes the filter 'vault', which your own configuration runs with "
       "its "
       "clean command, but the repository's filter.vault.process in '" +
           dir + "/.git/config' puts a program of its own in that command's place"},
      {"", "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = false\n", "commit",
       "fatal: failed to write commit object"},
  };
  const std::string config = testsupport::read_file(dir + "/.git/config");
  for (const Row& row : rows) {
    testsupport::write_file(dir + "/.git/config", config + row.repository_config);
    testsupport::write_file(gitconfig, identity + row.user_config);
    testsupport::write_file(dir + "/.gitattributes", "secret.txt filter=vault\n");
    testsupport::write_file(dir + "/secret.txt", "the key\n");
    const std::size_t events = block_on(store_.list_run_events("r1")).size();
    EXPECT_FALSE(
        block_on(job::checkpoint_run_workspace(store_, "r1", "step done", "first", [] { return 42; })));
    EXPECT_EQ(git(dir, {"rev-list", "--count", "HEAD"}), "1") << row.command;
    auto logged = block_on(store_.list_run_events("r1"));
    ASSERT_EQ(logged.size(), events + 1) << row.command;
    const job::JobRunEvent& event = logged.back();
    EXPECT_EQ(event.event_type, "workspace.checkpoint_failed");
    EXPECT_EQ(event.timestamp, 42);
    EXPECT_EQ(event.step_id, "first");
    const std::string said = "Workspace checkpoint 'step done' was not committed (git " + row.command + "): ";
    EXPECT_TRUE(event.message.starts_with(said + row.line)) << event.message;
    EXPECT_EQ(event.data.as_object().at("git_command"), row.command.c_str());
    EXPECT_EQ(event.data.as_object().at("checkpoint"), "step done");
    if (row.command == "add") EXPECT_EQ(git(dir, {"ls-files"}), "run.json");  // nothing staged, no commit
  }
}

TEST_F(RunWorkspaceTest, DirectoryRules) {
  auto d = definition();
  // Blank workspace_dir: derived; relative to the working directory without a configured workspace.
  auto blank = run("r1");
  blank.workspace_dir = "   ";
  EXPECT_EQ(job::derived_workspace_dir(store_, d, blank), ".ostrane/products/tarnwick/jobs/r1");
  auto spaced = run("r1");
  spaced.workspace_dir = " /w";
  EXPECT_EQ(job::derived_workspace_dir(store_, d, spaced), " /w");

  // A child of a stored parent with a workspace: inside it.
  auto parent = run("p");
  parent.workspace_dir = "/work/p";
  store_.runs.set("p", parent);
  auto child = run("c");
  child.parent_run_id = "p";
  EXPECT_EQ(job::derived_workspace_dir(store_, d, child), "/work/p/tarnwick-subjobs/c");
  child.parent_run_id = "missing";
  EXPECT_EQ(job::derived_workspace_dir(store_, d, child), ".ostrane/products/tarnwick/jobs/c");

  // A book workspace: the suite two levels up.
  auto book = definition(boost::json::object{{"workspace", " /s/books/b "}});
  EXPECT_EQ(job::derived_workspace_dir(store_, book, run("r")), "/s/.ostrane/products/tarnwick/jobs/r");
  for (auto config : {boost::json::value(nullptr), boost::json::value(boost::json::object{{"workspace", 3}}),
                      boost::json::value(boost::json::object{{"workspace", "  "}})})
    EXPECT_FALSE(job::configured_workspace_root(definition(config)));

  // Run ids that would take a store entry's name in the shared jobs directory are refused.
  EXPECT_THROW(job::derived_workspace_dir(store_, d, run("runs")), job::InvalidStoreId);
  EXPECT_THROW(job::derived_workspace_dir(store_, d, run("..")), job::InvalidStoreId);
}

TEST_F(RunWorkspaceTest, ChildRunsGetTheirOwnRepositoryInsideTheParent) {
  auto d = definition();
  auto parent = block_on(job::prepare_run_workspace(store_, d, run("p")));
  auto child = run("c");
  child.parent_run_id = "p";
  child.parent_step_id = "delegate";
  child.depth = 1;
  auto prepared = block_on(job::prepare_run_workspace(store_, d, child));
  std::string dir = *parent.workspace_dir + "/tarnwick-subjobs/c";
  EXPECT_EQ(prepared.workspace_dir, dir);
  auto meta = platform::json::parse(testsupport::read_file(dir + "/run.json"));
  EXPECT_EQ(meta.at("source_workspace").as_string(), *parent.workspace_dir);
  EXPECT_EQ(meta.at("parent_step_id"), "delegate");
  EXPECT_EQ(meta.at("depth"), 1);
  EXPECT_TRUE(fs::is_directory(dir + "/.git"));
  EXPECT_EQ(git(dir, {"log", "--format=%s"}), "tarnwick: initialize workspace");
}

TEST_F(RunWorkspaceTest, GitFailuresBecomeTexts) {
  fs::create_directories(dir_.file("plain"));
  std::string text = git(dir_.file("plain"), {"rev-parse", "HEAD"});
  EXPECT_NE(text.find("not a git repository"), std::string::npos) << text;
  EXPECT_FALSE(block_on(job::workspace_has_git_changes(dir_.file("plain"))));
  auto outcome = block_on(job::git_with_local_identity(dir_.file("missing"), {"status"}));
  EXPECT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.failure.empty());
}

TEST_F(RunWorkspaceTest, WithoutGitPrepareStillSavesTheRun) {
  const char* path = std::getenv("PATH");
  std::string old_path = path ? path : "";
  ::setenv("PATH", dir_.file("no-bin").c_str(), 1);
  auto prepared = block_on(job::prepare_run_workspace(store_, definition(), run("r1")));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(prepared.workspace_dir);
  EXPECT_EQ(store_.get_run("r1")->workspace_dir, prepared.workspace_dir);
  EXPECT_FALSE(fs::exists(*prepared.workspace_dir + "/.git"));
}

}  // namespace
