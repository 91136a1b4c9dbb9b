/*
 * Exercises execution isolation from a step's metadata to the removal of its worktree, with real
 * git commands on a temporary repository. A fixture builds the repository and supplies step
 * contexts and configurations. Its main test resolves a worktree twice, stores the resulting
 * metadata in artifacts, then runs the clean-up under two run statuses, so each stage uses what
 * the one before produced. Policy matching, labels and subtask detection are plain functions and
 * are tested without the fixture.
 */
#include "job/engine/execution_isolation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "job/engine/run_events.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/store/artifact_store.hpp"
#include "job/test_env.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using platform::json::parse;

// The line is taken by value, so the coroutine frame owns the text. The vector is only pointed to
// and must outlive the task.
platform::Task<void> record_line(std::vector<std::string>* lines, std::string line) {
  lines->push_back(std::move(line));
  co_return;
}

class ExecutionIsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the steps below change the environment, so TearDown can put back what the
    // process had and later tests see no trace of this one.
    saved_.save({"HOME", "GIT_CONFIG_NOSYSTEM", "CI"});
    jobtest::use_git_home(dir_.file("home"), "T", "t@example.invalid");
    ::unsetenv("CI");
    // git -C needs an existing directory, so this comes before init.
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
    testsupport::write_file(repo_ + "/a.txt", "a\n");
    git({"add", "-A"});
    // A new worktree checks out a commit, so the repository needs one. The main test later looks
    // for a.txt in the worktree.
    git({"commit", "-q", "-m", "first"});
  }
  void TearDown() override { saved_.restore(); }
  void git(std::vector<std::string> args) {
    // Callers pass only the subcommand: {"add", "-A"} runs as git -C <repo> add -A, whatever the
    // current directory of the test process.
    args.insert(args.begin(), {"git", "-C", repo_});
    testsupport::RunOptions options;
    options.env["CI"] = std::nullopt;
    auto r = testsupport::run(args, options);
    // A failed assertion leaves only this helper, not SetUp, but gtest then skips the test body.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The run id is fixed at r1, so a default task key can be predicted: step s2 gives r1-s2.
  job::WorkflowStepContext context(const std::string& step_id) const {
    job::JobRun run;
    run.id = "r1";
    run.job_id = "job";
    run.workspace_dir = repo_;
    return job::WorkflowStepContext(run, {step_id, "job.analysis", boost::json::object(), std::nullopt});
  }
  // The argument is spliced in as raw JSON, so a string value must bring its own quotes. It sits
  // under step_metadata, which makes these tests depend on the nested search.
  static job::AnalysisStepConfig isolated(const std::string& isolation) {
    job::AnalysisStepConfig config{.prompt = "p"};
    config.metadata = parse(R"({"step_metadata":{"execution_isolation":)" + isolation + "}}");
    return config;
  }

  testsupport::TempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it.
  std::string repo_ = dir_.file("repo");
  jobtest::SavedEnvironment saved_;
};

TEST_F(ExecutionIsolationTest, SpecFromMetadata) {
  struct Case {
    const char* isolation;
    const char* expected;  // mode|task key|cleanup|force, or "none"
  };
  // The first case shows key and policy trimmed, the policy also lower-cased, and the string
  // "true" not counting as a boolean. In the second, Git_Worktree is not recognised and falls back
  // to the shared workspace, while a blank key becomes r1-s2.
  const Case cases[] = {
      {R"({"mode":"git_worktree","task_key":"  Key ","cleanup_policy":" On_Success ","force_new_branch":"true"})",
       "git_worktree|Key|on_success|0"},
      {R"({"mode":"Git_Worktree","task_key":"  ","force_new_branch":true})", "shared_workspace|r1-s2|-|1"},
      {R"("git_worktree")", "none"},
  };
  for (const auto& c : cases) {
    auto spec = job::analysis_execution_isolation_spec(context("s2"), isolated(c.isolation));
    std::string got = spec ? job::execution_isolation_mode_name(spec->mode) + "|" + spec->task_key + "|" +
                                 spec->cleanup_policy.value_or("-") + "|" +
                                 (spec->force_new_branch ? "1" : "0")
                           : "none";
    EXPECT_EQ(got, c.expected) << c.isolation;
  }
  // A top-level value that is not an object hides a nested one.
  job::AnalysisStepConfig hidden{.prompt = "p"};
  hidden.metadata = parse(R"({"execution_isolation":1,"step_metadata":{"execution_isolation":{}}})");
  EXPECT_FALSE(job::analysis_execution_isolation_spec(context("s"), hidden));
}

TEST_F(ExecutionIsolationTest, WorktreeCreatedReusedAndCleanedByPolicy) {
  // The explicit task key replaces the default built from the step id, so steps s1 and s2 lead to
  // the same worktree path.
  auto config = isolated(R"({"mode":"git_worktree","task_key":"fix parser","cleanup_policy":"on_success"})");
  auto first = block_on(job::resolve_analysis_execution_isolation(context("s1"), config, repo_));
  ASSERT_TRUE(first.metadata);
  EXPECT_NE(first.cwd, repo_);
  EXPECT_TRUE(fs::exists(first.cwd + "/a.txt"));
  const auto& meta = first.metadata->as_object();
  // Comparing the written text also pins the set of keys and their order. repo_root is copied from
  // the result, so its value is not checked here.
  EXPECT_EQ(platform::json::write(*first.metadata),
            platform::json::write(boost::json::object{{"mode", "git_worktree"},
                                                      {"cwd", first.cwd},
                                                      {"base_cwd", repo_},
                                                      {"repo_root", meta.at("repo_root")},
                                                      {"task_key", "fix parser"},
                                                      {"branch_name", nullptr},
                                                      {"cleanup_policy", "on_success"},
                                                      {"auto_created", true}}));
  auto second = block_on(job::resolve_analysis_execution_isolation(context("s2"), config, repo_));
  EXPECT_EQ(second.cwd, first.cwd);
  // Only the step that created the worktree carries true, which is what entitles the clean-up to
  // remove it.
  EXPECT_EQ(second.metadata->at("auto_created"), false);

  // Outside a repository the step stays in its base directory.
  auto outside =
      block_on(job::resolve_analysis_execution_isolation(context("s3"), config, dir_.file("home")));
  EXPECT_EQ(outside.cwd, dir_.file("home"));
  EXPECT_FALSE(outside.metadata);

  job::RuntimeManager manager(dir_.file("jobs"));
  job::ArtifactStore artifacts(manager.store);
  // Stored under run r1, the id the clean-up is called with below.
  auto record = [&](const std::string& id, const std::string& type, const boost::json::value& isolation) {
    job::ArtifactWriteRequest request;
    request.run_id = "r1";
    request.job_id = "job";
    request.artifact_type = type;
    request.content_type = "text/markdown";
    request.metadata = boost::json::object{{"execution_isolation", isolation}};
    request.content = "x";
    block_on(artifacts.write(request, id, 1));
  };
  record("a1", "analysis.report", *first.metadata);
  // Names the same path as a1 under another artifact type, so the single removal expected below
  // shows that paths are handled once.
  record("a2", "analysis.result", *first.metadata);
  record("a3", "analysis.report", *second.metadata);  // found already there: never removed

  std::vector<std::string> logged;
  job::RunExecutionHooks hooks({}, {},
                               [&logged](std::string line) { return record_line(&logged, std::move(line)); });
  job::JobRun run;
  run.id = "r1";
  run.job_id = "job";
  // on_success does not match a failed run, so the directory stays and nothing is logged.
  run.status = job::RunStatus::Failed;
  block_on(job::cleanup_run_execution_isolation_artifacts(manager, run, [] { return 7; }, hooks));
  EXPECT_TRUE(fs::exists(first.cwd));
  EXPECT_TRUE(logged.empty());

  // The artifacts are unchanged; the status alone now makes the policy match.
  run.status = job::RunStatus::Succeeded;
  block_on(job::cleanup_run_execution_isolation_artifacts(manager, run, [] { return 7; }, hooks));
  EXPECT_FALSE(fs::exists(first.cwd));
  auto events = block_on(manager.store.list_run_events("r1"));
  // One event after two clean-ups: the first, which removed nothing, appended none.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event_type, "execution_isolation.cleaned");
  EXPECT_EQ(events[0].message, "Removed 1 isolated worktree(s)");
  EXPECT_EQ(platform::json::write(events[0].data),
            platform::json::write(boost::json::object{{"paths", boost::json::array{first.cwd}}}));
  EXPECT_EQ(logged, (std::vector<std::string>{"Cleaned up 1 execution isolation worktree(s) for run r1"}));
}

TEST(ExecutionIsolationPolicy, MatchesLabelsAndSubtasks) {
  using job::RunStatus;
  // on_finish matches even a status that is not terminal, so the caller decides when a run counts
  // as ended.
  EXPECT_TRUE(job::execution_isolation_cleanup_matches(RunStatus::Pending, "on_finish"));
  EXPECT_TRUE(job::execution_isolation_cleanup_matches(RunStatus::Cancelled, "on_failure"));
  EXPECT_FALSE(job::execution_isolation_cleanup_matches(RunStatus::Succeeded, "on_failure"));
  // The match is case-sensitive and relies on the lower-casing done when the spec is read.
  EXPECT_FALSE(job::execution_isolation_cleanup_matches(RunStatus::Succeeded, "ON_SUCCESS"));

  EXPECT_EQ(job::artifact_execution_isolation_label(
                parse(R"({"execution_isolation":{"mode":"git_worktree","cleanup_policy":"on_success"}})")),
            "git worktree \u00b7 cleanup on success");
  EXPECT_EQ(
      job::artifact_execution_isolation_label(parse(R"({"execution_isolation":{"mode":"git_worktree"}})")),
      "git worktree");
  EXPECT_FALSE(job::artifact_execution_isolation_label(parse(R"({"execution_isolation":"git_worktree"})")));

  // The action and the code target may be spread over title and prompt.
  EXPECT_TRUE(job::subtask_prefers_git_worktree("Fix parser", "adjust the tokenizer module"));
  EXPECT_FALSE(job::subtask_prefers_git_worktree("Update the summary", "two more paragraphs"));
  EXPECT_FALSE(job::subtask_prefers_git_worktree("Fix file", "x", "job.delegate"));
  // The kind is trimmed before it is compared.
  EXPECT_TRUE(job::subtask_prefers_git_worktree("Fix file", "x", " job.analysis "));
  EXPECT_EQ(
      platform::json::write(job::subtask_execution_isolation_metadata("s1", "Fix parser", "in module")),
      R"({"execution_isolation":{"mode":"git_worktree","task_key":"s1 Fix parser","cleanup_policy":"on_success"}})");
}

}  // namespace
