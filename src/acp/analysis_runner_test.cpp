/*
 * Runs the ACP analysis runner end to end, with a shell script playing the agent inside a new git
 * repository, and then checks both the outcome and the state left on disk. The fixture writes the
 * script, the repository and a target configuration that points at them. Its run helper picks the
 * script's behaviour through an environment variable, and its state helper opens a second runtime
 * on the same home to read the session and run records. The last test needs none of this and feeds
 * literal JSON to the result helpers.
 */
#include "acp/analysis_runner.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "acp/runtime.hpp"
#include "acp/test_harness.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::block_on;
using platform::json::parse;
using platform::json::write;
using testsupport::TempDir;

// A stand-in for the coding agent: logs its message and session key, then acts as FAKE_AGENT_MODE says.
const char* const kFakeAgent = R"SH(#!/bin/sh
{ printf 'message=[%s]\n' "$ACP_MESSAGE"; printf 'key=%s\n' "$ACP_SESSION_KEY"; } > "$FAKE_AGENT_LOG"
case "$FAKE_AGENT_MODE" in
  commit) echo changed >> a.txt; git add a.txt; git commit -q -m "agent edit"; echo "edited a.txt" ;;
  fail) echo "  it broke  " >&2; exit 1 ;;
esac
)SH";

// The script path and the repository path are both written into the target configuration, so SetUp
// works them out before it writes that file.
class AcpAnalysisRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    acp::harness::use_git_home(home_);
    ::unsetenv("CI");
    ::setenv("FAKE_AGENT_LOG", dir_.file("agent.log").c_str(), 1);
    const std::string agent = dir_.file("agent.sh");
    // The target's command is this path, so the file needs its execute bit for the shebang line to
    // take effect.
    testsupport::write_file(agent, kFakeAgent, 0755);
    // canonical requires an existing path, so the temporary directory is resolved first and
    // "/repo", which is created on the next line, is appended afterwards.
    repo_ = fs::canonical(dir_.path()).string() + "/repo";
    fs::create_directories(repo_);
    testsupport::RunOptions options;
    options.cwd = repo_;
    // The base commit gives the repository a HEAD and a tracked a.txt, so the script's "commit"
    // mode adds a second commit on top of a known one.
    auto r = testsupport::run(
        {"sh", "-c", "git init -q . && echo base > a.txt && git add . && git commit -q -m base"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::create_directories(home_.path() + "/.ostrane/products/tarnwick");
    // The backend is "codex" but the command is the script's path. execute_launch_plan asks for
    // stored credentials only when both are "codex".
    testsupport::write_file(
        home_.path() + "/.ostrane/products/tarnwick/tarnwick.json",
        write(json::object{{"acp", json::object{{"targets", json::object{{"fake", json::object{
                                                                                      {"backend", "codex"},
                                                                                      {"command", agent},
                                                                                      {"cwd", repo_},
                                                                                      {"label", "Fake agent"},
                                                                                  }}}}}}}));
  }
  // The default target and both prompts carry stray whitespace, so the tests can tell where the
  // runner trims and where it keeps the raw text.
  job::AnalysisRequest request(std::optional<std::string> target = " fake ") const {
    job::AnalysisRequest r;
    r.job_id = "job-1";
    r.run_id = "run-1";
    r.step_id = "fix";
    r.prompt = "  Fix the file.\n";
    r.system_prompt = "\nYou repair.  ";
    r.cwd = repo_;
    r.home = home_.path();
    r.execution_mode = "acp";
    r.execution_target = std::move(target);
    // "job_id" collides with the request's own "job-1" on purpose: the stored linkage metadata
    // must show "override", while "ticket" is simply added.
    r.metadata = json::object{{"job_id", "override"}, {"ticket", 7}};
    return r;
  }
  // The mode must be in the environment before the runner starts the script, which reads it once
  // per launch.
  job::AnalysisOutcome run(const std::string& mode, job::AnalysisRequest r) {
    ::setenv("FAKE_AGENT_MODE", mode.c_str(), 1);
    return block_on(acp::run_acp_analysis_runner(std::move(r)));
  }
  // A runtime opened afresh means the assertions read recorded state, not objects the runner still
  // holds.
  acp::AcpRuntime state() const { return block_on(acp::AcpRuntime::create(home_.path(), repo_)); }

  // Declared before the temporary directories, so it is constructed before SetUp changes these
  // variables and destroyed after the directories.
  acp::harness::SavedEnv env_{"HOME", "CI", "FAKE_AGENT_MODE", "FAKE_AGENT_LOG", "GIT_CONFIG_NOSYSTEM"};
  TempDir home_, dir_;
  std::string repo_;
};

TEST_F(AcpAnalysisRunner, CommittedChangeCarriesItsPatchReceipt) {
  job::AnalysisOutcome out = run("commit", request());
  ASSERT_TRUE(out.ok()) << out.text();
  const job::AnalysisExecution& e = out.value();
  EXPECT_EQ(e.model, "Fake agent");  // "default" reports the target's label
  EXPECT_EQ(e.conversation_id, "acp-run-1-fix");
  EXPECT_FALSE(e.usage);
  EXPECT_NE(e.content.find("edited a.txt"), std::string::npos) << e.content;
  const json::object& m = e.metadata.as_object();
  // Comparing the keys as a list pins their order as well as their number, so an extra or moved
  // member fails the test.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.emplace_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"job_id", "run_id", "step_id", "execution_mode", "execution_target",
                                      "acp_run_id", "acp_session_id", "patch_receipt", "result_decision"}));
  // The outcome reports the trimmed id, whereas the metadata in the stored run request keeps "
  // fake " as it was given.
  EXPECT_EQ(m.at("execution_target"), json::value("fake"));
  EXPECT_EQ(m.at("acp_session_id"), json::value("job-analysis-run-1-fix"));
  EXPECT_EQ(m.at("patch_receipt").at("contract"), json::value("vantrope.repair.patch_receipt.v1"));
  // The decision is compared with the receipt's own member, so the test does not depend on which
  // decision was reached.
  EXPECT_EQ(m.at("result_decision"), m.at("patch_receipt").at("result_decision"));

  const std::string log = testsupport::read_file(dir_.file("agent.log"));
  // "\nYou repair.  " and "  Fix the file.\n" are trimmed separately and joined by one blank line.
  // The brackets in the log would expose any whitespace left at the ends.
  EXPECT_EQ(log, "message=[You repair.\n\nFix the file.]\nkey=job.analysis:run-1:fix\n");

  acp::AcpRuntime after = state();
  std::optional<acp::AcpSession> session = after.get_session("job-analysis-run-1-fix");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "completed");
  EXPECT_EQ(session->target_id, "fake");
  std::optional<acp::AcpRun> acp_run = after.get_run("acp-run-1-fix");
  ASSERT_TRUE(acp_run);
  EXPECT_EQ(acp_run->status, "completed");
  EXPECT_FALSE(acp_run->error);
  ASSERT_TRUE(acp_run->result);
  EXPECT_EQ(acp_run->result->at("patch_receipt"), m.at("patch_receipt"));
  // The run request: no model for "default", no cwd, the linkage metadata with the step's own members.
  EXPECT_EQ(
      write(acp_run->request),
      R"({"message":"You repair.\n\nFix the file.","run_id":"acp-run-1-fix","metadata":{"job_id":"override",)"
      R"("job_run_id":"run-1","job_step_id":"fix","execution_mode":"acp","execution_target":" fake ",)"
      R"("ticket":7}})");
}

// The order of the cases matters: the missing-target cases come first, because the check that no
// state file exists holds only until a later run creates one.
TEST_F(AcpAnalysisRunner, FailuresAndTheStateTheyLeave) {
  EXPECT_EQ(run("commit", request("  ")).text(), acp::kAcpTargetRequired);
  EXPECT_EQ(run("commit", request(std::nullopt)).text(), acp::kAcpTargetRequired);
  EXPECT_FALSE(fs::exists(acp::acp_state_path(home_.path())));

  EXPECT_EQ(run("commit", request("nope")).text(), "Unknown ACP target: nope");

  // The script prints nothing to stdout and "  it broke  " to stderr, then exits with 1, so the
  // trimmed stderr becomes the error text.
  job::AnalysisOutcome failed = run("fail", request());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.text().find("it broke"), std::string::npos) << failed.text();
  acp::AcpRuntime after = state();
  EXPECT_EQ(after.get_session("job-analysis-run-1-fix")->status, "failed");
  EXPECT_EQ(after.get_session("job-analysis-run-1-fix")->last_error, failed.text());
  EXPECT_EQ(after.get_run("acp-run-1-fix")->status, "failed");
  EXPECT_EQ(after.get_run("acp-run-1-fix")->error, failed.text());
  // A failed launch yields an error instead of a result object, so the run record has an error and
  // no result.
  EXPECT_FALSE(after.get_run("acp-run-1-fix")->result);
}

TEST(AcpAnalysisHelpers, ResultsAndMessages) {
  EXPECT_EQ(acp::acp_result_status(parse(R"({"content":"x"})")), "completed");
  EXPECT_EQ(acp::acp_result_status(parse(R"({"status":"failed"})")), "failed");
  // Without a string "content" the whole result is written out, including its "status".
  EXPECT_EQ(acp::acp_result_content(parse(R"({"status":"completed","n":1})")),
            R"({"status":"completed","n":1})");
  // Content keeps its surrounding spaces, while the error texts below are trimmed.
  EXPECT_EQ(acp::acp_result_content(parse(R"({"content":" c "})")), " c ");
  EXPECT_EQ(acp::acp_result_error(parse(R"({"stderr":"  ","content":" why "})")), "why");
  EXPECT_EQ(acp::acp_result_error(parse(R"({"stderr":" e ","content":"c"})")), "e");
  EXPECT_EQ(acp::acp_result_error(parse(R"({"stderr":3})")), std::nullopt);
  EXPECT_EQ(acp::acp_result_error(parse("[]")), std::nullopt);
  // The receipt is handed back whatever its JSON type; reading a decision from it needs an object,
  // so the string "r" gives none.
  EXPECT_EQ(acp::acp_result_patch_receipt(parse(R"({"patch_receipt":"r"})")), json::value("r"));
  EXPECT_EQ(acp::acp_patch_receipt_result_decision(json::value("r")), std::nullopt);
  EXPECT_EQ(acp::acp_patch_receipt_result_decision(parse(R"({"result_decision":"accept"})")), "accept");
  job::AnalysisRequest r;
  // With no system prompt, the message is the trimmed prompt alone, with no separator left in
  // front.
  r.prompt = "\n p \n";
  EXPECT_EQ(acp::analysis_acp_message(r), "p");
  EXPECT_EQ(acp::analysis_acp_session_id("r", "s"), "job-analysis-r-s");
  EXPECT_EQ(acp::analysis_acp_session_key("r", "s"), "job.analysis:r:s");
  EXPECT_EQ(acp::analysis_acp_run_id("r", "s"), "acp-r-s");
}

}  // namespace
