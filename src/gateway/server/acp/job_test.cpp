// Job analysis steps over the gateway's ACP runtime, against a fake backend script as the ACP target: the
// names and the message, a completed and a failed run with their ACP records, the refusals, and the
// requests the gateway hands on to the job package's own executor.
#include "gateway/server/acp/job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/testing.hpp"
#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/app/app.hpp"
#include "job/engine/engine.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "job/subplan/delegate_config.hpp"
#include "job/subplan/records.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutine lambdas here are awaited in the statement that calls them (docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace gateway::server;
using gateway::server::testing::local_options;
using gateway::server::testing::serve_during;
using gateway::server::testing::write_fake_backend;
using platform::Task;
namespace json = boost::json;

// Builds a step of run "r7" named "analyze", so the ids expected throughout the tests are fixed:
// "acp-analysis-r7-analyze" for the ACP run, "job-analysis:r7:analyze" for the session key. A test
// that must not meet an earlier run's records overwrites run_id after the call.
job::AnalysisRequest request(std::optional<std::string> mode, std::optional<std::string> target,
                             std::string prompt = "hello") {
  job::AnalysisRequest r;
  r.job_id = "job";
  r.run_id = "r7";
  r.step_id = "analyze";
  r.prompt = std::move(prompt);
  r.cwd = std::filesystem::temp_directory_path().string();
  r.execution_mode = std::move(mode);
  r.execution_target = std::move(target);
  return r;
}

// The ids are joined without escaping, as the child id "c:1" shows: its colon comes through
// unchanged in "job-child:c:1". Records are looked up by these strings, so a changed format would
// no longer match records already stored.
TEST(AcpJob, NamesMessageAndMode) {
  EXPECT_EQ(gateway_analysis_acp_session_id("r7", "analyze"), "acp-analysis-session-r7-analyze");
  EXPECT_EQ(gateway_analysis_session_key("r7", "analyze"), "job-analysis:r7:analyze");
  EXPECT_EQ(gateway_analysis_acp_run_id("r7", "analyze"), "acp-analysis-r7-analyze");
  EXPECT_EQ(gateway_child_acp_run_id("c:1"), "acp-c:1");
  EXPECT_EQ(gateway_child_acp_session_id("c:1"), "acp-session-c:1");
  EXPECT_EQ(gateway_child_run_session_key("c:1"), "job-child:c:1");

  // Trimming comes first and the comparison minds case: " \tacp\r\n" loses its four kinds of blank
  // and matches, while "ACP" stays different and an absent mode counts as not ACP.
  struct Mode {
    std::optional<std::string> mode;
    bool acp;
  } modes[] = {{"acp", true}, {" \tacp\r\n", true}, {"ACP", false}, {"local", false}, {std::nullopt, false}};
  for (const Mode& m : modes) EXPECT_EQ(acp_execution_requested(m.mode), m.acp) << m.mode.value_or("<none>");

  // A blank part is dropped together with the separator, so no message starts or ends with a stray
  // empty line. Blankness is only a test and the kept part is not trimmed: {" \n", " ask "} gives
  // " ask " with both its spaces.
  struct Message {
    std::string system, prompt, message;
  } messages[] = {
      {"sys", "ask", "sys\n\nask"}, {" \n", " ask ", " ask "}, {"  sys", "\t", "  sys"}, {"", "", ""}};
  for (const Message& m : messages) {
    job::AnalysisRequest r = request("acp", "t", m.prompt);
    r.system_prompt = m.system;
    EXPECT_EQ(acp_child_run_message(r), m.message);
  }
}

// GoogleTest builds a new fixture for each test, and the config and the backend script are written
// beneath this home. That is why several tests can use the same run "r7" without seeing one
// another's records.
class AcpAnalysis : public ::testing::Test {
 protected:
  support::TempHome home;

  // Answers by its message (the last argument): "fail" writes "boom" to stderr and exits 1, a message holding
  // HOLD-ON-PLEASE sleeps until it is stopped (past a hung run's bound), anything else prints "done:" and the
  // message.
  std::string backend() const {
    // These are arms of a shell case, where the first match wins, so the catch-all must stay last.
    // The exec puts sleep in the shell's place under the same process id, so ending that process
    // ends the wait as well.
    return write_fake_backend(home.path() + "/fake-backend",
                              "  *HOLD-ON-PLEASE*) echo started; exec sleep 180;;\n"
                              "  *) echo \"done:$m\";;\n");
  }

  // Writes the config first, then creates the gateway and runs the body while it serves. The call
  // returns only when the body is done, which is what lets the body be passed along by reference.
  void serve(const std::function<Task<void>(Gateway&)>& body) {
    const std::string product = home.path() + "/.ostrane/products/tarnwick";
    std::filesystem::create_directories(product);
    // The stream is a temporary, closed and flushed at the end of this statement, so the config is
    // complete on disk before the gateway is created. The call to backend() within it writes the
    // script that the config names.
    std::ofstream(product + "/tarnwick.json")
        << R"({"acp":{"targets":{"fake":{"backend":"codex","label":"Fake agent","command":")" << backend()
        << R"("}}}})";
    // Options and body reach the coroutine as parameters, not captures: the options are moved into
    // its frame, and the reference to the body stays valid because block_on holds this function
    // until the task ends.
    platform::block_on(
        [](GatewayOptions options, const std::function<Task<void>(Gateway&)>& run) -> Task<void> {
          auto gw = co_await Gateway::create(std::move(options));
          co_await serve_during(gw, [&] { return run(*gw); });
        }(local_options(home.path(), home.path()), body));
  }
};

TEST_F(AcpAnalysis, CompletedRunAnswersThroughTheBackend) {
  serve([](Gateway& gw) -> Task<void> {
    job::AnalysisExecutor executor = gw.acp_http().analysis_executor();
    // The padded mode " acp " checks that trimming also applies where the executor chooses its
    // path, not just in the helper tested above.
    job::AnalysisOutcome out = co_await executor.execute(request(" acp ", "fake"));
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.text());
    // A plain check with co_return stands here because GoogleTest's ASSERT macros leave with
    // return, which a coroutine may not contain. Without it a failed outcome would be read as a
    // value.
    if (!out.ok()) co_return;
    // With no system prompt the message is just "hello"; the script echoes "done:hello" and a
    // newline, and the newline is gone from the content.
    EXPECT_EQ(out.value().content, "done:hello");
    // The model reported is the label from the target's config, since the backend picks its own
    // model.
    EXPECT_EQ(out.value().model, "Fake agent");
    EXPECT_EQ(out.value().conversation_id, std::optional<std::string>("acp-analysis-r7-analyze"));
    // Comparing the written text pins the order of the keys and the absence of extra ones. The
    // mode appears as "acp" although the request said " acp ".
    EXPECT_EQ(platform::json::write(out.value().metadata),
              R"({"job_id":"job","run_id":"r7","step_id":"analyze","execution_mode":"acp",)"
              R"("execution_target":"fake","acp_run_id":"acp-analysis-r7-analyze",)"
              R"("acp_session_id":"acp-analysis-session-r7-analyze"})");
    auto run = gw.acp_runtime().get_run("acp-analysis-r7-analyze");
    EXPECT_TRUE(run.has_value());
    if (run) EXPECT_EQ(run->status, "completed");
    auto session = gw.acp_runtime().get_session("acp-analysis-session-r7-analyze");
    EXPECT_TRUE(session.has_value());
    if (session) {
      // A session outlives its run: after a success it is attached again and open to another
      // attempt, whereas the failing run in the next test leaves it "failed".
      EXPECT_EQ(session->status, "attached");
      EXPECT_EQ(session->session_key, "job-analysis:r7:analyze");
    }
    // A second attempt of the same step re-attaches the session and replaces the run.
    job::AnalysisOutcome again = co_await executor.execute(request("acp", "fake", "second"));
    EXPECT_TRUE(again.ok());
    // Both attempts derive the same session id and key from "r7" and "analyze", so a count of two
    // would mean the retry had opened a session of its own.
    EXPECT_EQ(gw.acp_runtime().list_sessions_for_key("job-analysis:r7:analyze").size(), 1u);
  });
}

TEST_F(AcpAnalysis, FailuresAndRefusals) {
  serve([](Gateway& gw) -> Task<void> {
    // Calls the ACP path directly, past the choice by mode, so what is tested is how this path
    // itself fails.
    job::AnalysisOutcome failed =
        co_await gw.acp_http().execute_analysis_via_acp(request("acp", "fake", "fail"));
    EXPECT_FALSE(failed.ok());
    if (!failed.ok()) EXPECT_EQ(failed.text(), "boom");
    auto run = gw.acp_runtime().get_run("acp-analysis-r7-analyze");
    if (run) EXPECT_EQ(run->status, "failed");
    auto session = gw.acp_runtime().get_session("acp-analysis-session-r7-analyze");
    if (session) EXPECT_EQ(session->status, "failed");

    // An absent and a blank target are refused alike, but a target that is not blank is looked up
    // exactly as given. " fake" therefore misses "fake", and its own space makes the second one
    // after the colon in the text.
    struct Refusal {
      std::optional<std::string> target;
      std::string text;
    } refusals[] = {{std::nullopt, "ACP analysis execution requires execution_target"},
                    {" \t", "ACP analysis execution requires execution_target"},
                    {" fake", "Unknown ACP target:  fake"}};
    for (const Refusal& r : refusals) {
      job::AnalysisRequest req = request("acp", r.target);
      // The failed run above has already left a session under the key of "r7"; a separate run id
      // makes the empty list below proof that a refusal opens no session.
      req.run_id = "r8";
      job::AnalysisOutcome out = co_await gw.acp_http().execute_analysis_via_acp(req);
      EXPECT_FALSE(out.ok());
      if (!out.ok()) EXPECT_EQ(out.text(), r.text);
    }
    EXPECT_TRUE(gw.acp_runtime().list_sessions_for_key("job-analysis:r8:analyze").empty());
  });
}

TEST_F(AcpAnalysis, AStopOfTheJobRunCancelsTheStepsBackend) {
  serve([](Gateway& gw) -> Task<void> {
    job::AnalysisRequest held = request("acp", "fake", "HOLD-ON-PLEASE");
    held.run_id = "r9";
    // The stop is on record before the step starts, so the test depends on no timing: the step has
    // to notice a stop that is already there.
    gw.job_app().state.request_stop("r9", false);
    const auto started = std::chrono::steady_clock::now();
    job::AnalysisOutcome out = co_await gw.acp_http().execute_analysis_via_acp(held);
    // Left alone, the backend would sleep for 180 seconds, so returning within the bound shows
    // that it was ended and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
    EXPECT_FALSE(out.ok());
    // A stopped backend also ends abnormally, yet the cancel decides the text and the status, so
    // the caller can tell a stop from a failure such as "boom".
    if (!out.ok()) EXPECT_EQ(out.text(), "ACP run cancelled.");
    auto run = gw.acp_runtime().get_run("acp-analysis-r9-analyze");
    if (run) EXPECT_EQ(run->status, "cancelled");
  });
}

TEST_F(AcpAnalysis, OtherModesGoToTheJobPackagesExecutor) {
  serve([](Gateway& gw) -> Task<void> {
    // "ACP" in capitals is not the ACP mode: the default executor runs it (here without a configured model,
    // so it fails), and no ACP session is opened.
    job::AnalysisRequest other = request("ACP", "fake");
    other.model = "unconfigured-provider/m";  // fails before any request leaves the process
    job::AnalysisOutcome out = co_await gw.acp_http().analysis_executor().execute(other);
    EXPECT_FALSE(out.ok());
    // Looks under the very names an ACP run of this request would have used, so finding neither
    // session nor run shows that the ACP path was not entered.
    EXPECT_TRUE(gw.acp_runtime().list_sessions_for_key("job-analysis:r7:analyze").empty());
    EXPECT_FALSE(gw.acp_runtime().get_run("acp-analysis-r7-analyze").has_value());
  });
}

// A delegated child run whose workflow is one analysis step, offered to the gateway's child-run executor.
Task<job::ChildRunRequest> child_request(Gateway& gw, std::string child_id, std::optional<std::string> mode,
                                         std::optional<std::string> target, std::string prompt = "hello") {
  // Definition and run are really saved, because the executor writes its progress to the job store
  // under the child's id, and the tests read the result back from there.
  job::JobDefinition definition;
  definition.id = "child-job";
  definition.kind = "job.proposal";
  definition.workflow_id = "child-wf";
  co_await gw.job_store().save_definition(definition);
  job::JobRun run;
  run.id = std::move(child_id);
  run.job_id = "child-job";
  run.trigger = job::TriggerSource::manual();
  co_await gw.job_store().save_run(run);
  // The parent is not saved; it lives only in the step context, from which its id and the step id
  // "delegate" reach the child session's metadata.
  job::JobRun parent;
  parent.id = "parent-run";
  parent.job_id = "parent-job";
  job::AnalysisStepConfig config;
  config.prompt = std::move(prompt);
  job::ChildRunRequest request{
      job::WorkflowStepContext(parent,
                               job::WorkflowStepDefinition{"delegate", "job.delegate", json::object(), {}}),
      run, job::CompiledProposal{}, job::SubjobStepConfig{}, job::WorkflowExecutionControl()};
  request.compiled.workflow.steps.push_back(
      job::WorkflowStepDefinition{"analyze", "job.analysis", config.to_json(), {}});
  // Mode and target belong to the delegating step's config, not to the analysis step inside the
  // child workflow, so they are set here and left out of the step above.
  request.subjob_config.execution_mode = std::move(mode);
  request.subjob_config.execution_target = std::move(target);
  co_return request;
}

TEST_F(AcpAnalysis, DelegatedChildRunRunsAsAnAcpSessionAndRun) {
  serve([](Gateway& gw) -> Task<void> {
    job::ChildRunExecutor executor = gw.acp_http().job_child_run_executor();
    job::ChildRunAnswer answer =
        co_await executor.execute(co_await child_request(gw, "child-1", "acp", "fake"));
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.text());
    // The answer has two layers: ok() tells whether there was an error, and the optional inside is
    // empty when the executor declined the run. Both must hold before the outputs are read.
    if (!answer.ok() || !answer.value()) co_return;
    const json::value* output = answer.value()->outputs.find("analyze");
    EXPECT_NE(output, nullptr);
    if (output == nullptr) co_return;
    // Just the prefix is compared, which leaves open how the child's message is composed around
    // the prompt.
    EXPECT_TRUE(std::string(output->at("content").as_string()).starts_with("done:")) << *output;
    // Unlike a direct analysis step, which reports the target's label "Fake agent", the child's
    // output gives "default" as its model.
    EXPECT_EQ(output->at("model"), "default");
    EXPECT_EQ(output->at("acp_run_id"), "acp-child-1");
    EXPECT_EQ(output->at("acp_session_id"), "acp-session-child-1");

    auto step = gw.job_store().get_step_run("child-1", "analyze");
    EXPECT_TRUE(step.has_value());
    if (step) {
      EXPECT_EQ(step->id, "child-1:analyze");
      EXPECT_EQ(step->status, job::RunStatus::Succeeded);
      EXPECT_EQ(step->summary, std::optional<std::string>("ACP analysis completed"));
      EXPECT_EQ(step->logs, (std::vector<std::string>{"execution mode: acp", "execution target: fake",
                                                      "acp run: acp-child-1"}));
    }
    auto run = gw.job_store().get_run("child-1");
    EXPECT_EQ(run->status, job::RunStatus::Succeeded);
    EXPECT_EQ(run->summary, std::optional<std::string>("ACP child execution completed"));
    auto session = gw.acp_runtime().get_session("acp-session-child-1");
    EXPECT_TRUE(session.has_value());
    if (session) {
      EXPECT_EQ(session->session_key, "job-child:child-1");
      EXPECT_EQ(platform::json::write(session->metadata),
                R"({"job_id":"child-job","job_run_id":"child-1","parent_run_id":"parent-run",)"
                R"("parent_step_id":"delegate"})");
    }
    auto acp_run = gw.acp_runtime().get_run("acp-child-1");
    if (acp_run) EXPECT_EQ(acp_run->status, "completed");
  });
}

TEST_F(AcpAnalysis, TheParentsStopProbeCancelsTheChildsBackend) {
  serve([](Gateway& gw) -> Task<void> {
    job::ChildRunRequest request = co_await child_request(gw, "child-5", "acp", "fake", "HOLD-ON-PLEASE");
    // The first probe says yes from the first time it is asked and the second says no throughout,
    // so the stop comes through the parent's control and not from a request on the child run.
    request.control = job::WorkflowExecutionControl([] { return true; }, [] { return false; });
    const auto started = std::chrono::steady_clock::now();
    job::ChildRunAnswer answer = co_await gw.acp_http().job_child_run_executor().execute(std::move(request));
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
    EXPECT_FALSE(answer.ok());
    if (!answer.ok()) EXPECT_EQ(answer.text(), "ACP run cancelled.");
    // The two records word the same end differently: the job store has the child run as Failed,
    // while the ACP run is "cancelled".
    EXPECT_EQ(gw.job_store().get_run("child-5")->status, job::RunStatus::Failed);
    auto acp_run = gw.acp_runtime().get_run("acp-child-5");
    if (acp_run) EXPECT_EQ(acp_run->status, "cancelled");
    // The process is unregistered before the run's outcome is built, so once the answer is here no
    // entry may remain.
    EXPECT_TRUE(gw.acp_http().active_acp_processes().empty());
  });
}

TEST_F(AcpAnalysis, ChildRunsNotInAcpModeAreDeclinedAndFailuresClose) {
  serve([](Gateway& gw) -> Task<void> {
    job::ChildRunExecutor executor = gw.acp_http().job_child_run_executor();
    for (const std::optional<std::string>& mode :
         {std::optional<std::string>(), std::optional<std::string>("ACP")}) {
      job::ChildRunAnswer declined =
          co_await executor.execute(co_await child_request(gw, "child-2", mode, "fake"));
      // Declining is not an error: the answer is ok but empty, and the run stays Pending, so the
      // caller can still run it another way.
      EXPECT_TRUE(declined.ok() && !declined.value().has_value());
    }
    EXPECT_EQ(gw.job_store().get_run("child-2")->status, job::RunStatus::Pending);

    // A blank target is refused before the child run is touched, hence Pending below and not
    // Failed.
    job::ChildRunAnswer blank = co_await executor.execute(co_await child_request(gw, "child-3", "acp", "  "));
    EXPECT_FALSE(blank.ok());
    if (!blank.ok()) EXPECT_EQ(blank.text(), "ACP child execution requires execution_target");
    EXPECT_EQ(gw.job_store().get_run("child-3")->status, job::RunStatus::Pending);

    // Here the target is not blank, so the run is already under way when the lookup of " fake"
    // fails. It must then be closed as Failed, with the error on its step, or it would stay open
    // with nothing working on it.
    job::ChildRunAnswer unknown =
        co_await executor.execute(co_await child_request(gw, "child-4", "acp", " fake"));
    EXPECT_FALSE(unknown.ok());
    if (!unknown.ok()) EXPECT_EQ(unknown.text(), "Unknown ACP target:  fake");
    auto run = gw.job_store().get_run("child-4");
    EXPECT_EQ(run->status, job::RunStatus::Failed);
    EXPECT_EQ(run->summary, std::optional<std::string>("ACP child execution failed"));
    auto step = gw.job_store().get_step_run("child-4", "analyze");
    if (step) EXPECT_EQ(step->error, std::optional<std::string>("Unknown ACP target:  fake"));
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
