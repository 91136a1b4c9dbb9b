#include "job/analysis/step.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "job/analysis/execution.hpp"
#include "job/analysis/model.hpp"
#include "job/analysis/test_json.hpp"
#include "job/engine/execution_isolation.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/engine/test_harness.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;
using platform::json::parse;

using jobtest::keys_of;

job::WorkflowStepDefinition analysis(std::string id, const job::AnalysisStepConfig& config) {
  return {std::move(id), "job.analysis", config.to_json(), std::nullopt};
}

// The executor of the tests: answers from `answers` (the step prompt when empty), recording each request.
struct Scripted {
  std::vector<job::AnalysisRequest> requests;
  std::vector<std::optional<std::string>> models;
  std::vector<std::string> answers;
  job::SystemStore* store = nullptr;  // when set, the step record as stamped is kept
  std::vector<std::vector<std::string>> stamped;

  job::AnalysisExecutor executor() {
    return {[this](job::AnalysisRequest request) { return answer(this, std::move(request)); }};
  }
  static platform::Task<job::AnalysisOutcome> answer(Scripted* self, job::AnalysisRequest request);
};

platform::Task<job::AnalysisOutcome> Scripted::answer(Scripted* self, job::AnalysisRequest request) {
  // The adaptive judgment of a prose first pass: "completed" lets it stand (the subplan tests cover the
  // rest).
  if (request.preferred_skills == std::vector<std::string>{"analysis-adaptation"})
    co_return job::AnalysisExecution{.model = "scripted", .content = R"({"verdict":"completed"})"};
  self->models.push_back(co_await job::resolved_model_name(request));
  self->requests.push_back(request);
  if (self->store)
    if (auto step = self->store->get_step_run(request.run_id, request.step_id))
      self->stamped.push_back(step->logs);
  std::string content = self->answers.empty() ? "Report for " + request.step_id : self->answers.front();
  if (!self->answers.empty()) self->answers.erase(self->answers.begin());
  job::AnalysisExecution execution{.model = "scripted", .content = content};
  execution.metadata =
      boost::json::object{{"execution_isolation", request.execution_isolation ? *request.execution_isolation
                                                                              : boost::json::value(nullptr)}};
  co_return execution;
}

class AnalysisStepTest : public enginetest::EngineHarness {
 protected:
  job::AnalysisStepHandlerOptions options(job::AnalysisExecutor executor) {
    job::AnalysisStepHandlerOptions o;
    o.executor = std::move(executor);
    o.clock = now;
    return o;
  }
  job::WorkflowEngine analysis_engine(job::AnalysisExecutor executor) {
    job::WorkflowEngine e = engine();
    e.register_handler(job::analysis_step_handler(manager(), options(std::move(executor))));
    return e;
  }
  job::OrText<job::WorkflowRunOutcome> run_with(job::AnalysisExecutor executor,
                                                std::optional<boost::json::value> input = {}) {
    job::WorkflowEngine e = analysis_engine(std::move(executor));
    return block_on(e.execute_run("r1", now, {}, control(), std::move(input)));
  }
};

TEST_F(AnalysisStepTest, TwoStepWorkflowPersistsArtifactsFilesAndCommits) {
  Scripted scripted;
  scripted.store = &manager().store;
  scripted.answers = {"First report.\nremaining_blockers: none", "Second report.\nrepair_decision: review"};
  job::AnalysisStepConfig first{.prompt = "Collect the sources"};
  first.artifacts.logical_key = "collect";
  job::AnalysisStepConfig second{.prompt = "Summarise"};
  second.artifacts.logical_key = "summary";
  define({analysis("collect", first), analysis("summary", second)});
  std::string workspace = prepare();

  auto outcome = run_with(scripted.executor(), parse(R"({"topic":"x"})"));
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_EQ(run().status, job::RunStatus::Succeeded);
  ASSERT_EQ(scripted.requests.size(), 2U);
  EXPECT_NE(scripted.requests[1].prompt.find("Previous step outputs:\n[collect] {\"status\":\"completed\""),
            std::string::npos);

  auto records = manager().store.list_artifacts("r1");
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records[0].artifact_type, "analysis.report");
  EXPECT_EQ(keys_of(records[0].metadata),
            (std::vector<std::string>{"step_id", "model", "conversation_id", "preferred_skills",
                                      "config_metadata", "execution_isolation"}));
  EXPECT_EQ(
      keys_of(records[1].metadata),
      (std::vector<std::string>{"step_id", "report_artifact_id", "config_metadata", "execution_isolation"}));
  EXPECT_EQ(records[1].metadata.at("report_artifact_id").as_string(), records[0].id);
  EXPECT_TRUE(records[0].id.starts_with("r1:collect-")) << records[0].id;

  boost::json::value result = parse(testsupport::read_file(workspace + "/result.json"));
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"step_id", "result_decision", "requires_review", "notify_vellmar",
                                      "model", "content", "conversation_id", "usage", "metadata"}));
  EXPECT_EQ(result.at("step_id"), "summary");
  EXPECT_EQ(result.at("result_decision"), "review");
  EXPECT_EQ(result.at("requires_review"), true);
  EXPECT_EQ(testsupport::read_file(workspace + "/report.md"), "Second report.\nrepair_decision: review");
  boost::json::value first_result =
      parse(testsupport::read_file(workspace + "/outputs/step-collect-collect.json"));
  EXPECT_EQ(first_result.at("result_decision"), "accepted");
  EXPECT_TRUE(fs::exists(workspace + "/outputs/step-summary-summary.md"));

  auto step = manager().store.get_step_run("r1", "collect");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->summary, "Analysis completed");
  const auto& output = step->output->as_object();
  EXPECT_EQ(keys_of(*step->output),
            (std::vector<std::string>{"status", "model", "content", "conversation_id", "report_artifact_id",
                                      "result_artifact_id", "usage", "execution_isolation"}));
  EXPECT_EQ(output.at("report_artifact_id").as_string(), records[0].id);
  // While the executor ran, the step record carried the session lines.
  ASSERT_EQ(scripted.stamped.size(), 2U);
  const auto& lines = scripted.stamped[0];
  EXPECT_NE(std::find(lines.begin(), lines.end(), "analysis cwd: " + workspace), lines.end());
  const std::string journal_prefix = "analysis session journal: ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(journal_prefix) && fs::exists(line.substr(journal_prefix.size()));
  }));
  // And the finished record keeps them.
  EXPECT_NE(std::find(step->logs.begin(), step->logs.end(), "analysis cwd: " + workspace), step->logs.end());
  EXPECT_TRUE(std::any_of(step->logs.begin(), step->logs.end(),
                          [&](const std::string& line) { return line.starts_with(journal_prefix); }));

  auto subjects = commits(workspace);
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), "tarnwick: step collect succeeded"), subjects.end());
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), "tarnwick: step summary succeeded"), subjects.end());
}

TEST_F(AnalysisStepTest, ModelNotFoundWritesNothingAndPrimaryModelComesFromConfiguration) {
  job::AnalysisStepConfig config{.prompt = "p"};
  define({analysis("only", config)});
  std::string workspace = prepare();
  auto failed = run_with(job::default_analysis_executor());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.text(), "Model not found: default");
  EXPECT_TRUE(manager().store.list_artifacts("r1").empty());
  EXPECT_FALSE(fs::exists(workspace + "/outputs"));
  EXPECT_FALSE(fs::exists(workspace + "/report.md"));

  // The same step with tarnwick.json in the workspace's product directory names the primary model.
  fresh_case();
  define({analysis("only", config)});
  workspace = prepare();
  fs::create_directories(workspace + "/.ostrane/products/tarnwick");
  testsupport::write_file(workspace + "/.ostrane/products/tarnwick/tarnwick.json",
                          R"({"agents":{"defaults":{"model":{"primary":" house-model "}}}})");
  Scripted scripted;
  ASSERT_TRUE(run_with(scripted.executor()).ok());
  ASSERT_EQ(scripted.models.size(), 1U);
  EXPECT_EQ(scripted.models[0], "house-model");
  EXPECT_EQ(scripted.requests[0].model, "default");
}

TEST_F(AnalysisStepTest, BadConfigAndReuseOfAnExistingReport) {
  define({{"bad", "job.analysis", parse("[]"), std::nullopt}});
  prepare();
  Scripted scripted;
  auto failed = run_with(scripted.executor());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.text(),
      "Invalid analysis step config: JsonDecodeError((, Expected object to deserialize AnalysisStepConfig))");

  // A second run of a job whose report exists reuses the newest one and runs nothing.
  fresh_case();
  job::AnalysisStepConfig config{.prompt = "p"};
  config.policy.skip_if_artifact_exists = true;
  define({analysis("s", config)});
  prepare();
  ASSERT_TRUE(run_with(scripted.executor()).ok());
  ASSERT_EQ(scripted.requests.size(), 1U);
  std::string report_id = manager().store.list_artifacts("r1").front().id;
  ASSERT_TRUE(block_on(manager().finish_run_with_status("r1", job::RunStatus::Succeeded, now(), {}, {})));
  ASSERT_TRUE(block_on(manager().create_run("r2", "job", job::TriggerSource::manual(), now())).ok());
  job::WorkflowEngine e = analysis_engine(scripted.executor());
  auto reused = block_on(e.execute_run("r2", now, {}, control()));
  ASSERT_TRUE(reused.ok()) << reused.text();
  EXPECT_EQ(scripted.requests.size(), 1U);
  EXPECT_EQ(platform::json::write(reused.value().outputs.find("s") ? *reused.value().outputs.find("s")
                                                                   : boost::json::value()),
            R"({"status":"skipped","report_artifact_id":")" + report_id + R"("})");
}

// Runs the real handler, then stops the way a killed process would once the last step has written its files.
platform::Task<job::WorkflowStepAnswer> stop_after_last_step(job::WorkflowStepHandler real,
                                                             job::WorkflowStepContext context) {
  bool last = context.step.id == "two";
  job::WorkflowStepAnswer answer = co_await real.run(std::move(context));
  if (last) throw platform::Failure("process stopped");
  co_return answer;
}

// The process stops right after the last step wrote its files, before the engine recorded it: the next
// load (a process's: the store, then the rule for runs without an executor) records the step from the
// workspace and closes the run from its steps, failing them when a required receipt is missing.
TEST_F(AnalysisStepTest, LoadAfterACrashRecordsStepsFromTheWorkspace) {
  for (bool receipt_required : {false, true}) {
    fresh_case();
    Scripted scripted;
    job::AnalysisStepConfig first{.prompt = "a"};
    first.artifacts.logical_key = "one";
    job::AnalysisStepConfig second{.prompt = "b"};
    second.artifacts.logical_key = "two";
    if (receipt_required)
      second.metadata = boost::json::object{{"patch_receipt_contract", "vantrope.repair.patch_receipt.v1"}};
    define({analysis("one", first), analysis("two", second)});
    prepare();
    job::WorkflowStepHandler real = job::analysis_step_handler(manager(), options(scripted.executor()));
    job::WorkflowEngine e = engine();
    e.register_handler({"job.analysis", [real](job::WorkflowStepContext context) {
                          return stop_after_last_step(real, std::move(context));
                        }});
    EXPECT_THROW(block_on(e.execute_run("r1", now, {}, control())), platform::Failure);
    ASSERT_EQ(run().status, job::RunStatus::Running);

    job::RuntimeManager process(manager().store.root);
    block_on(process.load());
    const job::SystemStore& reloaded = process.store;
    auto two = reloaded.get_step_run("r1", "two");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->output->at("step_id"), "two");
    EXPECT_EQ(two->status, receipt_required ? job::RunStatus::Failed : job::RunStatus::Succeeded);
    EXPECT_EQ(reloaded.get_run("r1")->status,
              receipt_required ? job::RunStatus::Failed : job::RunStatus::Succeeded);
    EXPECT_EQ(reloaded.get_step_run("r1", "one")->summary, "Analysis completed");
  }
}

}  // namespace
