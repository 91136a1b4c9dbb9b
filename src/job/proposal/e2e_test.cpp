/*
 * Checks how a proposal becomes an end-to-end one: the marker in its profile metadata, the steps
 * added around the planned ones, the text and metadata of the preprocess step, and the planning
 * call that brings these together. The proposals mostly come from `draft`, which combines a
 * request with metadata given as JSON text. JSON is compared as written text, so the order of
 * members counts too. Planning runs against scripted replies and a temporary directory, and the
 * test blocks until it ends.
 */
#include "job/proposal/e2e.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "agent/persona.hpp"
#include "job/planner/prompts.hpp"
#include "job/planner/test_script.hpp"
#include "job/proposal/plan.hpp"
#include "job/proposal/test_proposals.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using platform::json::parse;
using platform::json::write;

using proposaltest::step_ids;

// Takes the metadata first so that the request can have a default; the shared helper has them the
// other way round. The default request reappears in the prompt endings expected below.
job::JobProposal draft(std::string_view metadata, std::string request = "prepare a financial report") {
  return proposaltest::draft(std::move(request), metadata);
}

TEST(ProposalE2E, MarkingAndTheMarkerTest) {
  // The marker replaces the old value where it stands, so `b` still follows it; metadata that is
  // an array gives way to a fresh object.
  auto marked = job::mark_proposal_as_e2e(draft(R"({"a":1,"proposal_mode":"x","b":2})"));
  EXPECT_EQ(write(marked.profile_metadata), R"({"a":1,"proposal_mode":"e2e","b":2})");
  EXPECT_EQ(job::mark_proposal_as_e2e(marked), marked);
  EXPECT_EQ(write(job::mark_proposal_as_e2e(draft("[1]")).profile_metadata), R"({"proposal_mode":"e2e"})");
  EXPECT_TRUE(job::proposal_is_e2e(marked));
  // Only the exact string in an object counts: another letter case, a leading space, a number, a
  // bare string or a missing member all read as not marked.
  for (auto metadata : {R"({"proposal_mode":"E2E"})", R"({"proposal_mode":" e2e"})", R"({"proposal_mode":1})",
                        R"("e2e")", "{}"})
    EXPECT_FALSE(job::proposal_is_e2e(draft(metadata))) << metadata;
}

TEST(ProposalE2E, PipelineKeepsThePreprocessStepFirstAndAddsStepsOnce) {
  struct Case {
    std::string metadata;
    std::string request;
    std::vector<std::string> ids;
  };
  const std::string slides = R"("job_intake":{"requested_output_format":"slides"})";
  // A slides format brings a closing presentation step. Only the boolean true turns preprocessing
  // off, so the string "true" leaves the step in place, and a request made of blanks gets no
  // preprocess step either.
  const Case cases[] = {
      {"{" + slides + "}", "make slides", {"context_preprocess", "execute", "presentation_postprocess"}},
      {R"({"disable_preprocessing":true,)" + slides + "}",
       "make slides",
       {"execute", "presentation_postprocess"}},
      {R"({"disable_preprocessing":"true"})", "r", {"context_preprocess", "execute"}},
      {"{}", " \n\r\t ", {"execute"}},
  };
  for (const auto& c : cases) {
    auto once = job::with_e2e_pipeline(draft(c.metadata, c.request));
    EXPECT_EQ(step_ids(once), c.ids) << c.metadata;
    EXPECT_TRUE(job::proposal_is_e2e(once));
    EXPECT_EQ(job::with_e2e_pipeline(once), once) << c.metadata;  // twice = once
  }
  // A planned step flagged as preprocessing counts as the preprocess step.
  auto flagged = draft("{}");
  flagged.steps[0].metadata = parse(R"({"preprocess_context":true})");
  EXPECT_EQ(job::with_e2e_preprocess_steps(flagged), flagged);
  // The string "true" is not the flag, so a preprocess step joins the single planned one.
  flagged.steps[0].metadata = parse(R"({"preprocess_context":"true"})");
  EXPECT_EQ(job::with_e2e_preprocess_steps(flagged).steps.size(), 2u);
}

TEST(ProposalE2E, PreprocessStep) {
  auto step = job::context_preprocess_step(draft(R"({"job_intake":{"requested_output_format":" PDF "}})"));
  EXPECT_EQ(step.id, "context_preprocess");
  EXPECT_EQ(step.title, "Gather context and public facts");
  EXPECT_EQ(step.kind, "job.analysis");
  EXPECT_EQ(step.child_profile, std::nullopt);
  EXPECT_TRUE(
      step.prompt.starts_with("Do a lightweight preprocessing pass before the main workflow starts.\n\n"
                              "Use the starter attachments"));
  // The padded " PDF " of the intake arrives trimmed, and the original request closes the prompt.
  EXPECT_TRUE(
      step.prompt.ends_with("\n\nRequested final output format: PDF\n\n"
                            "Original request: prepare a financial report"));
  // Counts blocks parted by a blank line, which is one more than the separators found: "a\n\nb"
  // gives 2. The search goes on two characters past each hit, so no separator is counted twice.
  auto paragraphs = [](const std::string& text) {
    std::size_t n = 1;
    for (auto at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++n;
    return n;
  };
  EXPECT_EQ(paragraphs(step.prompt), 21u);
  EXPECT_TRUE(job::preprocess_step_prompt(draft("{}"))
                  .ends_with("Requested final output format: final deliverable\n\nOriginal request: prepare "
                             "a financial report"));

  auto metadata = step.metadata.as_object();
  const std::string system = std::string(metadata.at("system_prompt").as_string());
  EXPECT_TRUE(system.starts_with(std::string(agent::persona_prompt()) +
                                 "\n\nYou are running a job-level preprocessing pass.\n\n"));
  EXPECT_TRUE(system.ends_with("\n\nReturn normal prose or markdown only, not control JSON."));
  // The long system prompt was checked by its two ends above; a short one in this copy lets the
  // rest of the metadata be compared whole.
  metadata["system_prompt"] = "S";
  EXPECT_EQ(
      write(metadata),
      R"({"preferred_skills":["research","context-gathering"],"enable_tools":true,"web_search":true,)"
      R"("system_prompt":"S","report_file_name":"preprocess_context.md","result_file_name":"preprocess_context.json",)"
      R"("skip_primary_workspace_output":true,"disable_adaptive":true,"preprocess_context":true,)"
      R"("board_lane":"Preprocess","board_order":10})");
}

TEST(ProposalE2E, PlanningRunsTheE2EModeAndExtendsEvenTheFallback) {
  testsupport::TempDir dir;
  // The first reply is a plan with one step, the second holds no plan, so the fallback has to
  // supply the steps. Both must come out marked and extended alike.
  for (std::string reply : {R"({"title":"Deck","steps":[{"title":"Write","prompt":"w"}]})", "!down"}) {
    auto script = std::make_shared<plannertest::Script>();
    script->replies = {reply};
    job::PlanningRequest r = plannertest::planning_request("p9", "tidy the notes into slides", 5, dir.path(),
                                                           R"({"requested_output_format":"slides"})");
    auto p = block_on(job::plan_e2e_job_proposal(r, plannertest::scripted(script)));
    // One request per run, also for the bad reply; stopping here on failure keeps the indexing
    // below within bounds.
    ASSERT_EQ(script->requests.size(), 1u);
    EXPECT_EQ(script->requests[0].system_prompt, job::planner_system_prompt(true));
    EXPECT_NE(script->requests[0].prompt.find("slides"), std::string::npos);
    EXPECT_TRUE(job::proposal_is_e2e(p)) << reply;
    // The preprocess step, at least one planned step and the presentation step.
    ASSERT_GE(p.steps.size(), 3u);
    EXPECT_EQ(p.steps.front().id, "context_preprocess");
    EXPECT_EQ(p.steps.back().id, "presentation_postprocess");
    EXPECT_EQ(write(p.profile_metadata),
              R"({"job_intake":{"requested_output_format":"slides"},"proposal_mode":"e2e"})");
  }
}

}  // namespace
