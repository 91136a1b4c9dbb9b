#include "job/controller/nodes.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace job {
namespace {

JobRun run_with(RunStatus status) {
  JobRun run;
  run.id = "r1";
  run.status = status;
  return run;
}

std::vector<JobRun> children(std::initializer_list<RunStatus> statuses) {
  std::vector<JobRun> out;
  for (RunStatus s : statuses) out.push_back(run_with(s));
  return out;
}

WorkflowDefinition workflow_with_delegates(int delegates) {
  WorkflowDefinition w;
  w.steps.push_back(WorkflowStepDefinition{"a", "job.analysis", nullptr, std::nullopt});
  for (int i = 0; i < delegates; ++i)
    w.steps.push_back(WorkflowStepDefinition{"d" + std::to_string(i), "job.delegate", nullptr, std::nullopt});
  return w;
}

TEST(ControllerSplitNode, StatusAndSummaryFollowTheWorkerRuns) {
  using S = RunStatus;
  struct Case {
    RunStatus run;
    std::vector<JobRun> children;
    std::optional<WorkflowDefinition> workflow;
    std::string status;
    std::optional<std::string> summary;
  } cases[] = {
      {S::Pending, {}, std::nullopt, "\"Pending\"", std::nullopt},
      {S::Pending, {}, workflow_with_delegates(0), "\"Pending\"", std::nullopt},
      {S::Pending, {}, workflow_with_delegates(2), "\"Pending\"", "2 delegated steps"},
      {S::Running, children({S::Succeeded, S::Failed, S::Running}), std::nullopt, "\"Running\"",
       "3 worker runs \u00b7 1 completed \u00b7 1 active \u00b7 1 failed"},
      {S::Running, children({S::Succeeded, S::Failed, S::WaitingForInput}), workflow_with_delegates(2),
       "\"Running\"",
       "2 delegated steps \u00b7 3 worker runs \u00b7 1 completed \u00b7 1 active \u00b7 1 failed"},
      {S::Running, children({S::Succeeded, S::Failed}), std::nullopt, "\"Failed\"",
       "2 worker runs \u00b7 1 completed \u00b7 1 failed"},
      {S::Failed, children({S::Cancelled, S::Cancelled}), std::nullopt, "\"Succeeded\"", "2 worker runs"},
  };
  JobControllerState state;
  state.family = "f";
  state.frontier = {"i2"};
  state.active_iteration_ids = {"i1"};
  state.updated_at = 42;
  for (const auto& c : cases) {
    JobRun run = run_with(c.run);
    JobUiNode node = controller_split_node(run, c.workflow, c.children, state);
    EXPECT_EQ(node.status, c.status) << node.to_json();
    EXPECT_EQ(node.summary, c.summary) << node.to_json();
    EXPECT_FALSE(node.provisional);
  }
  JobRun run = run_with(S::Running);
  run.started_at = 7;
  EXPECT_EQ(platform::json::write(controller_split_node(run, std::nullopt, {}, state).to_json()),
            R"({"id":"split:r1","parent_id":"workflow:r1","kind":"Split","title":"Split Work",)"
            R"("status":"\"Running\"","detail":"Controller dispatches delegated worker branches here.",)"
            R"("run_id":"r1","created_at":7,"updated_at":42,"provisional":false,)"
            R"("metadata":{"family":"f","frontier":["i2"],"active_iteration_ids":["i1"]}})");
}

TEST(ControllerMergeNode, SummaryDetailMetadataAndProvisional) {
  JobControllerState state;
  state.accepted_iteration_ids = {"i1", "i2"};
  state.created_at = 3;
  state.updated_at = 4;
  std::vector<JobControllerDecision> one_decision(1);

  JobRun run = run_with(RunStatus::Succeeded);
  run.summary = " shipped ";
  JobUiNode node = controller_merge_node(run, state, one_decision, {}, {});
  EXPECT_EQ(node.summary, std::optional<std::string>("2 accepted \u00b7 1 decisions \u00b7  shipped "));
  EXPECT_EQ(node.detail,
            std::optional<std::string>("Controller collects branch outputs and final result here."));
  EXPECT_FALSE(node.provisional);
  EXPECT_EQ(platform::json::write(node.metadata),
            R"({"best_iteration_id":null,"accepted_iteration_ids":["i1","i2"],"rejected_iteration_ids":[],)"
            R"("decision_count":1})");

  // A blank run summary adds nothing; every count shows when above zero.
  run.summary = " \t\n";
  state.rejected_iteration_ids = {"i3"};
  state.best_iteration_id = "i2";
  node = controller_merge_node(run, state, one_decision, std::vector<ArtifactRecord>(2),
                               std::vector<MemoryRecord>(3));
  EXPECT_EQ(node.summary,
            std::optional<std::string>(
                "2 accepted \u00b7 1 rejected \u00b7 1 decisions \u00b7 2 artifacts \u00b7 3 memories"));
  EXPECT_EQ(platform::json::write(node.metadata.at("best_iteration_id")), R"(["i2"])");

  // Nothing to count: no summary. A failed run's error, even empty, is the detail; a pending run's node is
  // provisional.
  JobRun failed = run_with(RunStatus::Failed);
  failed.error = "";
  node = controller_merge_node(failed, JobControllerState{}, {}, {}, {});
  EXPECT_FALSE(node.summary);
  EXPECT_EQ(node.detail, std::optional<std::string>(""));
  EXPECT_EQ(node.status, "\"Failed\"");
  EXPECT_TRUE(controller_merge_node(run_with(RunStatus::Pending), state, {}, {}, {}).provisional);
  EXPECT_EQ(controller_merge_node(run_with(RunStatus::Pending), state, {}, {}, {}).id, "merge:r1");
  EXPECT_EQ(node.created_at, std::optional<JobTime>(0));
}

TEST(JobUiNode, JsonLeavesOutAbsentMembers) {
  JobUiNode node;
  node.id = "step:r1:s";
  node.kind = JobUiNodeKind::Step;
  node.title = "t";
  node.status = ui_status_text(RunStatus::WaitingForInput);
  node.step_id = "s";
  node.provisional = true;
  EXPECT_EQ(platform::json::write(node.to_json()),
            R"({"id":"step:r1:s","kind":"Step","title":"t","status":"\"WaitingForInput\"","step_id":"s",)"
            R"("provisional":true,"metadata":null})");
  const char* names[] = {"Proposal", "Workflow", "Split", "Merge", "Step", "ChildRun", "Artifact", "Memory"};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(to_json(static_cast<JobUiNodeKind>(k)), names[k]);
}

}  // namespace
}  // namespace job
