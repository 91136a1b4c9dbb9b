/*
 * Runs revisions against a scripted planner, so the request sent and the proposal returned can
 * both be checked without a model. The fixture keeps one base proposal that tests may change
 * before calling its helper, and the helper leaves the script behind for inspection. The later
 * tests add what surrounds a revision: the end-to-end pipeline, a profile file in the working
 * directory, and a store that is written and loaded again.
 */
#include "job/proposal/revision.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "job/planner/prompts.hpp"
#include "job/planner/test_script.hpp"
#include "job/proposal/e2e.hpp"
#include "job/proposal/plan.hpp"
#include "job/proposal/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;
using platform::json::write;

class Revision : public ::testing::Test {
 protected:
  // Fills the fields a revision has to preserve with recognisable values, and gives a time of 10
  // so that it can be told apart from the revision time of 99.
  Revision() {
    base_ = job::draft_job_proposal("p1", "prepare a financial report", 10, "chan", "acct", "to", "th");
    base_.title = "Old title";
    base_.summary = "old summary";
    base_.tags = {"old"};
    base_.revision_history = {"first"};
    base_.presented_message_id = "card";
    base_.profile_metadata = parse(R"({"job_intake":{"requested_output_format":"pdf"},"k":1})");
  }
  // Makes a new script on each call, so requests[0] is the request of the latest revision and not
  // of an earlier one. It revises base_ without changing it, so successive calls in a test start
  // from the same proposal.
  job::JobProposal revise(std::string reply, std::string guidance = "add charts") {
    script_ = std::make_shared<plannertest::Script>();
    script_->replies = {std::move(reply)};
    job::RevisionRequest r;
    r.proposal = base_;
    r.guidance = std::move(guidance);
    r.now = 99;
    r.cwd = dir_.path();
    return block_on(job::revise_job_proposal(std::move(r), plannertest::scripted(script_)));
  }

  testsupport::TempDir dir_;
  job::JobProposal base_;
  std::shared_ptr<plannertest::Script> script_;
};

TEST_F(Revision, RequestShowsTheProposalAndTheGuidance) {
  revise("{}");
  ASSERT_EQ(script_->requests.size(), 1u);
  const auto& r = script_->requests[0];
  EXPECT_EQ(r.job_id, "proposal:p1");
  EXPECT_EQ(r.run_id, "proposal:p1");
  EXPECT_EQ(r.step_id, "planner.revise");
  EXPECT_EQ(r.step_prompt, "prepare a financial report");
  EXPECT_EQ(r.model, "default");
  EXPECT_EQ(r.cwd, dir_.path());
  EXPECT_EQ(r.system_prompt, job::planner_system_prompt(false));
  // The expected prompt is built with the planner's own function, so the test fixes the arguments
  // rather than the wording. The intake argument is the job_intake member alone; the neighbouring
  // "k" is not passed. The skill text is empty.
  EXPECT_EQ(r.prompt, job::planner_request_prompt("prepare a financial report",
                                                  parse(R"({"requested_output_format":"pdf"})"), "",
                                                  "add charts", base_, std::nullopt, std::nullopt, false));
  EXPECT_EQ(r.preferred_skills, (std::vector<std::string>{"job-planning"}));
  EXPECT_FALSE(r.enable_tools || r.web_search);
  EXPECT_TRUE(r.tool_contract.read_resource && !r.tool_contract.shell);
}

TEST_F(Revision, UnusableRepliesKeepThePlanAndRecordTheGuidance) {
  // The last reply is valid JSON, but its steps value is a string, so it counts as unreadable too.
  for (std::string reply : {"!model down", "no json here", R"({"steps":"nope"})"}) {
    // An empty guidance is still recorded, which leaves a history of "first" and "".
    for (std::string guidance : {"add charts", ""}) {
      auto p = revise(reply, guidance);
      auto expected = base_;
      expected.revision_history.push_back(guidance);
      expected.updated_at = 99;
      EXPECT_EQ(p, expected) << reply;
    }
  }
}

TEST_F(Revision, APlanIsBuiltOverTheProposal) {
  // The JSON follows some plain words, so the reader has to find the object inside the reply.
  auto p =
      revise(R"(Revised: {"steps":[{"title":"Gather","prompt":"g","metadata":{"provider_command":"rm"}},)"
             R"({"title":"Write","prompt":"w"}]})");
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.title, "Old title");  // the reply had only steps
  EXPECT_EQ(p.summary, "old summary");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"old"}));
  EXPECT_EQ(p.revision_history, (std::vector<std::string>{"first", "add charts"}));
  EXPECT_EQ(p.presented_message_id, "card");
  EXPECT_EQ(p.channel_id, "chan");
  EXPECT_EQ(p.thread_id, "th");
  EXPECT_EQ(p.created_at, 10);
  EXPECT_EQ(p.updated_at, 99);
  EXPECT_EQ(write(p.profile_metadata), write(base_.profile_metadata));
  ASSERT_EQ(p.steps.size(), 2u);
  EXPECT_EQ(write(p.steps[0].metadata), "{}");  // model-written commands are dropped

  // An empty object is a readable plan: the generic one-step plan replaces the steps.
  auto generic = revise("{}");
  // Contrast with the unusable replies above: {} replaces the old steps, while a reply without
  // JSON keeps them.
  EXPECT_EQ(generic.steps, job::generic_proposal_steps("prepare a financial report"));
  EXPECT_EQ(generic.status, job::JobProposalStatus::Draft);
}

TEST_F(Revision, AnE2EProposalStaysE2E) {
  base_ = job::with_e2e_pipeline(job::mark_proposal_as_e2e(base_));
  base_.profile_metadata.as_object()["job_intake"] = parse(R"({"requested_output_format":"slides"})");
  // The pipeline is applied a second time because the intake now asks for slides, and the revision
  // below is expected to end with a presentation step.
  base_ = job::with_e2e_pipeline(base_);
  ASSERT_EQ(base_.steps.front().id, "context_preprocess");
  auto p = revise(R"({"steps":[{"title":"Outline","prompt":"o"}]})");
  EXPECT_EQ(script_->requests[0].system_prompt, job::planner_system_prompt(true));
  std::vector<std::string> ids;
  for (const auto& step : p.steps) ids.push_back(step.id);
  // The reply has one step without an id. It becomes step_1, and the pipeline puts one step before
  // it and one after it, giving three.
  EXPECT_EQ(ids, (std::vector<std::string>{"context_preprocess", "step_1", "presentation_postprocess"}));
  EXPECT_TRUE(job::proposal_is_e2e(p));

  // A guidance-only revision keeps the end-to-end steps as they were.
  auto kept = revise("!down");
  EXPECT_EQ(kept.steps, base_.steps);
}

TEST_F(Revision, ProfileTemplateCommandsAreKept) {
  // The file must exist before revise runs, since the helper passes this directory as cwd and the
  // profile is looked up there. The profile matches on "financial", a word in the request text of
  // base_.
  testsupport::write_file(
      dir_.file("tarnwick.jobs.json"),
      R"({"jobs":{"profiles":{"fin":{"match":{"any":["financial"]},"steps":[)"
      R"({"id":"t","title":"Template","kind":"job.analysis","prompt_template":"${request}",)"
      R"("metadata":{"provider_command":"tool"}}]}}}})");
  auto p = revise(R"({"steps":[{"title":"A","prompt":"a","metadata":{"provider_command":"x"}}]})");
  ASSERT_EQ(p.steps.size(), 1u);
  // The model's "x" is gone and the template's "tool" is present: a command from the user's
  // profile file survives, one from a reply does not.
  EXPECT_EQ(write(p.steps[0].metadata), R"({"provider_command":"tool"})");
  EXPECT_EQ(p.profile_id, "fin");
}

// Planned, stored, presented, found again by a reply to its card, revised and stored again: a fresh store
// reads back the revised end-to-end proposal from job_proposals.json.
TEST_F(Revision, ARevisedProposalIsFoundByItsCardAndSurvivesAReload) {
  job::SystemStore store(dir_.file("jobs"));
  auto script = std::make_shared<plannertest::Script>();
  script->replies = {R"({"title":"Deck","steps":[{"title":"Draft","prompt":"d"}]})"};
  job::PlanningRequest planning = plannertest::planning_request(
      "p7", "summarise the notes as slides", 3, dir_.path(), R"({"requested_output_format":"slides"})");
  auto planned = block_on(job::plan_e2e_job_proposal(planning, plannertest::scripted(script)));
  block_on(store.save_job_proposal(planned));
  // Records the card id on the stored proposal, which is what makes the lookup by "card-1" below
  // possible.
  block_on(job::save_presented_job_proposal(store, planned, "card-1"));

  // The proposal id is empty, so the card id alone has to identify the target.
  auto target = job::resolve_target_proposal(store, "", "card-1");
  ASSERT_TRUE(target);
  // The helper revises base_, so the stored proposal takes the fixture's place before the call.
  base_ = *target;
  auto revised = revise(R"({"steps":[{"title":"Outline","prompt":"o"},{"title":"Polish","prompt":"p"}]})");
  block_on(store.save_job_proposal(revised));

  // A second store on the same directory holds nothing from the first in memory, so what it finds
  // after load came from disk.
  job::SystemStore fresh(dir_.file("jobs"));
  block_on(fresh.load());
  auto stored = job::proposal_for_reply(fresh, "card-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, revised);
  EXPECT_EQ(stored->steps.size(), 4u);  // preprocess, two revised steps, presentation plan
  // The planned proposal started with no history, so the guidance is the single entry.
  EXPECT_EQ(stored->revision_history, (std::vector<std::string>{"add charts"}));
  // The proposal was saved again under the same id, which must overwrite the entry and not add
  // another.
  EXPECT_EQ(fresh.list_job_proposals().size(), 1u);
}

}  // namespace
