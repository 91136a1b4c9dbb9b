// "job.delegate" steps run end to end: a real store and engine, a fake planner and compiler, child steps
// answered from a queue of scripted replies, children run in process or through a fake executor.
#include "job/subplan/delegate_step.hpp"

#include <gtest/gtest.h>

#include "job/analysis/test_json.hpp"
#include "job/subplan/test_harness.hpp"
#include "platform/json/value.hpp"

namespace {

using job::RunStatus;
using platform::json::parse;
using subplantest::analysis_step;
using subplantest::kCompleted;

using jobtest::keys_of;

// The kind matches the handler's default "job.delegate", so the tests vary only the step id and
// the JSON config.
job::WorkflowStepDefinition delegate(std::string id, boost::json::value config) {
  return {std::move(id), "job.delegate", std::move(config), std::nullopt};
}

// Tests that loop over cases call fresh_case() again at the top of each round, because every round
// reuses the run id r1 and looks at the children and proposals it left.
class DelegateStepTest : public subplantest::SubplanHarness {
 protected:
  // The harness is set up before the first case is opened on it.
  void SetUp() override {
    SubplanHarness::SetUp();
    fresh_case();
  }
};

// gather runs first so that hand_off has an earlier output to pass on. The rest follows the child
// from the planner's text through the step's output and log to the stored records and events.
TEST_F(DelegateStepTest, PlansStoresAndRunsTheChildOneLevelDeeper) {
  define_run({enginetest::step("gather"),
              delegate("hand_off", parse(R"({"request_text":"Write the report","execution_mode":" acp ",
                                             "include_parent_outputs":true,"max_depth":2,"board_lane":"x"})"))},
             {{"disable_waiting_for_input", true}});
  // The order of the queue matters: the first text becomes the child's content, checked below as
  // child_outputs.only.content.
  replies = {"Report written", kCompleted};
  auto outcome = run_r1();
  ASSERT_TRUE(outcome.ok()) << outcome.text();
  EXPECT_EQ(outcome.value().run.status, RunStatus::Succeeded);

  ASSERT_EQ(planned.size(), 1U);
  // The request text, the heading and the outputs are parted by blank lines, and gather's output
  // is shown as its id in brackets followed by its JSON.
  EXPECT_EQ(planned[0], "Write the report\n\nParent workflow outputs:\n\n[gather] {\"step\":\"gather\"}");
  ASSERT_EQ(children().size(), 1U);
  job::JobRun child = children()[0];
  // The parent run is at depth 0, so its child is stored at 0 + 1.
  EXPECT_EQ(child.depth, 1);
  EXPECT_EQ(child.parent_step_id, "hand_off");
  EXPECT_EQ(platform::json::write(child.trigger.to_json()), R"(["Custom","subjob"])");
  EXPECT_EQ(child.status, RunStatus::Succeeded);

  const boost::json::value& output = *outcome.value().outputs.find("hand_off");
  EXPECT_EQ(keys_of(output), (std::vector<std::string>{"status", "child_job_id", "child_run_id",
                                                       "child_family", "child_outputs"}));
  EXPECT_EQ(output.at("status"), "completed");
  EXPECT_EQ(output.at("child_family"), "research");
  EXPECT_EQ(output.at("child_outputs").at("only").at("content"), "Report written");
  auto step = manager().store.get_step_run("r1", "hand_off");
  EXPECT_EQ(step->summary, "Subjob " + child.job_id + " completed as research");
  // Only the last three log lines are compared, so lines logged earlier may change freely. The
  // step must have logged at least three for end() - 3 to be valid.
  std::vector<std::string> tail(step->logs.end() - 3, step->logs.end());
  // The double space before acp is intended: one belongs to the label, the other to the configured
  // " acp ". The log keeps the mode as written, while the proposal's metadata below holds the
  // trimmed "acp".
  EXPECT_EQ(tail, (std::vector<std::string>{"spawned child run " + child.id, "child family: research",
                                            "child execution mode:  acp "}));

  // Stored: the proposal Confirmed with the compiled ids, the run and the inherited policy; the definition,
  // the workflow and the binding.
  auto proposal = manager().store.get_job_proposal("planned1");
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->status, job::JobProposalStatus::Confirmed);
  EXPECT_EQ(proposal->job_id, child.job_id);
  EXPECT_EQ(proposal->workflow_id, "workflow.proposal.planned1");
  // The run id exists only after the child run is created, so finding it here shows that the
  // proposal was saved a second time.
  EXPECT_EQ(proposal->last_run_id, child.id);
  // The step's config does not mention this flag. It comes from the metadata given to the parent
  // run in define_run.
  EXPECT_EQ(proposal->profile_metadata.at("disable_waiting_for_input"), true);
  EXPECT_EQ(proposal->profile_metadata.at("execution").at("mode"), "acp");
  EXPECT_TRUE(manager().store.get_definition(child.job_id));
  EXPECT_TRUE(manager().store.get_workflow("workflow.proposal.planned1"));
  EXPECT_TRUE(manager().store.get_chat_binding("binding.planned1"));
  ASSERT_EQ(compiles.size(), 1U);
  // The config has no cwd, and the run's own workspace comes first in any case.
  EXPECT_EQ(compiles[0].workspace, run_workspace);
  EXPECT_EQ(compiles[0].home, ".");

  std::vector<std::string> child_events;
  // The run's other events are left out, so the check covers the order and wording of the child
  // events alone.
  for (const auto& e : events())
    if (e.event_type.starts_with("child_run.")) child_events.push_back(e.event_type + "|" + e.message);
  EXPECT_EQ(child_events, (std::vector<std::string>{
                              "child_run.started|Child run " + child.id + " started for step hand_off",
                              "child_run.succeeded|Child run " + child.id + " completed"}));
}

// Each refusal comes before the child is planned or saved, so the planner's record, the children
// and the stored proposals must all stay empty.
TEST_F(DelegateStepTest, ConfigurationAndDepthRefusalsStoreNothing) {
  struct Case {
    const char* config;
    int depth;
    const char* error;
  };
  // A max_depth of 2.9 at depth 2 is refused as 2 >= 2, so the fraction is dropped; rounding up to
  // 3 would let the step through. A cwd of null is a decoding error although leaving cwd out is
  // accepted. " Provider " still selects the provider mode despite its capital and spaces.
  const Case cases[] = {
      {R"({"request_text":"x","include_parent_outputs":true})", 0,
       "Invalid subjob step config: JsonDecodeError((, Missing field max_depth))"},
      {R"({"max_depth":2})", 0,
       "Invalid subjob step config: JsonDecodeError((, Missing field request_text))"},
      {R"({"request_text":"x","cwd":null,"include_parent_outputs":true,"max_depth":2})", 0,
       "Invalid subjob step config: JsonDecodeError((/cwd, String::from_json: expected string))"},
      {R"({"request_text":"x","include_parent_outputs":true,"max_depth":0})", 0,
       "Subjob depth limit reached: 0 >= 0"},
      {R"({"request_text":"x","include_parent_outputs":true,"max_depth":2.9})", 2,
       "Subjob depth limit reached: 2 >= 2"},
      {R"({"request_text":"x","include_parent_outputs":true,"max_depth":2,"execution_mode":" Provider "})", 0,
       "Extension task execution requires execution_target or exactly one registered provider target"},
  };
  for (const auto& c : cases) {
    fresh_case();
    define_run({delegate("hand_off", parse(c.config))});
    // The depth is changed on a local copy, so it has to be saved before run_r1() for the handler
    // to see it.
    job::JobRun r1 = run();
    r1.depth = c.depth;
    platform::block_on(manager().store.save_run(r1));
    auto outcome = run_r1();
    ASSERT_FALSE(outcome.ok()) << c.config;
    EXPECT_EQ(outcome.text(), c.error);
    EXPECT_TRUE(planned.empty());
    EXPECT_TRUE(children().empty());
    EXPECT_TRUE(manager().store.list_job_proposals().empty());
  }
}

// The outer step passes its check with 0 < 1 and starts a child at depth 1. That child's only step
// delegates again with max_depth 1 and stops at 1 >= 1.
TEST_F(DelegateStepTest, ANestedDelegateStopsAtItsOwnMaxDepth) {
  plan_for = [](const std::string& text) {
    job::JobProposal p;
    p.id = "nested";
    p.request_text = text;
    job::JobProposalStep s;
    s.id = "again";
    s.prompt = text;
    // This kind sends the planned child step back to the delegate handler instead of an analysis.
    s.kind = "job.delegate";
    s.metadata = boost::json::object();
    s.max_depth = 1;
    p.steps.push_back(s);
    return p;
  };
  define_run(
      {delegate("hand_off", parse(R"({"request_text":"Go","include_parent_outputs":true,"max_depth":1})"))});
  auto outcome = run_r1();
  ASSERT_FALSE(outcome.ok());
  ASSERT_EQ(children().size(), 1U);
  std::string id = children()[0].id;
  // The inner step's error is stored bare, as checked below; the outer step puts "Subjob <id>
  // failed: " before the same text.
  EXPECT_EQ(outcome.text(), "Subjob " + id + " failed: Subjob depth limit reached: 1 >= 1");
  EXPECT_EQ(children()[0].status, RunStatus::Failed);
  EXPECT_EQ(manager().store.get_step_run(id, "again")->error, "Subjob depth limit reached: 1 >= 1");
}

// A child that waits for input counts as a failure for the parent step, but its text says "is
// waiting for input" instead of "failed".
TEST_F(DelegateStepTest, AFailedOrWaitingChildFailsTheStepWithItsText) {
  struct Case {
    const char* reply;
    const char* suffix;
  };
  const Case cases[] = {
      {"FAIL:model down", " failed: model down"},
      {R"({"verdict":"needs_input","missing_inputs":["the key"]})",
       " is waiting for input: Waiting for input on step only: the key"},
  };
  for (const auto& c : cases) {
    fresh_case();
    define_run({delegate("hand_off",
                         parse(R"({"request_text":"Go","include_parent_outputs":true,"max_depth":2})"))});
    replies = {c.reply};
    auto outcome = run_r1();
    ASSERT_FALSE(outcome.ok());
    ASSERT_EQ(children().size(), 1U);
    std::string text = "Subjob " + children()[0].id + c.suffix;
    EXPECT_EQ(outcome.text(), text);
    EXPECT_EQ(event_types().back(), "job.failed");
    bool failed_event = false;
    // The event wraps the step's error once more, so the first case reads "Child run X failed:
    // Subjob X failed: model down". The event is searched for because job.failed comes after it.
    for (const auto& e : events())
      failed_event = failed_event || (e.event_type == "child_run.failed" &&
                                      e.message == "Child run " + children()[0].id + " failed: " + text);
    EXPECT_TRUE(failed_event) << c.reply;
  }
}

// A declining executor hands the child back to be run in process, an answering one supplies the
// outputs itself, and a failing one fails the step. It is asked exactly once in each mode.
TEST_F(DelegateStepTest, TheChildRunExecutorIsAskedWithTheStepsOwnConfig) {
  for (std::string mode : {"decline", "answer", "fail"}) {
    fresh_case();
    asked.clear();
    executor_mode = mode;
    child_executor = scripted_child_executor();
    define_run({delegate("hand_off",
                         parse(R"({"request_text":"Go","include_parent_outputs":false,"max_depth":3})"))});
    replies = {"Done", kCompleted};
    auto outcome = run_r1();
    child_executor.reset();
    ASSERT_EQ(asked.size(), 1U) << mode;
    EXPECT_EQ(asked[0].subjob_config.max_depth, 3);
    EXPECT_FALSE(asked[0].subjob_config.include_parent_outputs);
    EXPECT_EQ(asked[0].child_run.depth, 1);
    ASSERT_EQ(children().size(), 1U);
    if (mode == "decline") {
      EXPECT_EQ(children()[0].status, RunStatus::Succeeded);
      EXPECT_TRUE(outcome.ok());
    } else if (mode == "answer") {
      ASSERT_TRUE(outcome.ok());
      EXPECT_EQ(outcome.value().outputs.find("hand_off")->at("child_outputs"), parse(R"({"remote":"done"})"));
      // The executor's answer is used as it is and the child does not run in this process, so its
      // stored status stays Pending.
      EXPECT_EQ(children()[0].status, RunStatus::Pending);
    } else {
      ASSERT_FALSE(outcome.ok());
      // The executor's own error passes unchanged, without the "Subjob <id> failed: " prefix that
      // a failed child run gets.
      EXPECT_EQ(outcome.text(), "agent crashed");
    }
  }
}

// The fixed proposal id makes the child's job id predictable, so the test can occupy that job
// before the step reaches it.
TEST_F(DelegateStepTest, ARefusedChildRunLeavesTheStoredJobAndNoEvent) {
  plan_for = [](const std::string& text) {
    job::JobProposal p;
    p.id = "same";
    p.request_text = text;
    return p;
  };
  define_run(
      {delegate("hand_off", parse(R"({"request_text":"Go","include_parent_outputs":true,"max_depth":2})"))});
  // The child's job already has an active run.
  job::JobDefinition busy;
  // These ids must equal the ones derived from the proposal id "same"; otherwise the busy run
  // would belong to another job and the child would not be refused.
  busy.id = "job.proposal.same";
  busy.kind = "job.proposal";
  busy.workflow_id = "workflow.proposal.same";
  platform::block_on(manager().register_definition(busy));
  platform::block_on(
      manager().register_workflow(job::WorkflowDefinition{"workflow.proposal.same", "job.proposal", {}, {}}));
  ASSERT_TRUE(
      platform::block_on(manager().create_run("busy", busy.id, job::TriggerSource::manual(), now())).ok());
  auto outcome = run_r1();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.text(), "Job job.proposal.same already has an active run");
  auto proposal = manager().store.get_job_proposal("same");
  ASSERT_TRUE(proposal);
  // The proposal is saved as Confirmed before the child run is created, and the save that adds
  // last_run_id is not reached.
  EXPECT_EQ(proposal->status, job::JobProposalStatus::Confirmed);
  EXPECT_FALSE(proposal->last_run_id);
  for (const auto& e : events()) EXPECT_FALSE(e.event_type.starts_with("child_run.")) << e.event_type;
}

}  // namespace
