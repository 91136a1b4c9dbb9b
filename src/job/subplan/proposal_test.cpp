/*
 * Checks the child proposal, the inherited policy metadata and the title rules, and also small
 * helpers declared for child runs and for the resolution of a verdict. All of it runs on plain
 * values without a runtime, so each test feeds inputs that hit one rule apiece and compares the
 * result, often as written JSON where key order matters.
 */
#include "job/subplan/proposal.hpp"

#include <gtest/gtest.h>

#include "job/subplan/child.hpp"
#include "job/subplan/resolution.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

TEST(AdaptiveSubplanProposal, OneStepPerSubstepWithThePolicyOverItsIsolation) {
  // The three rows cover a title with outer whitespace and no kind, a delegate kind in odd case
  // and padding, and a kind that is not recognised.
  std::vector<job::AdaptiveSubstepPayload> substeps{
      {"  Fix the build\n", "Patch the code and run the tests", std::nullopt},
      {"Ask", "Ask", " DELEGATE "},
      {"Other", "Other", "subjob"},
  };
  // The second key collides on purpose with one from the isolation metadata, to show which side
  // wins the merge.
  auto policy = parse(R"({"model":"m","execution_isolation":"policy wins"})");
  job::JobProposal p =
      job::adaptive_subplan_proposal("id", "T", "req", "sum", substeps, policy, "acp", std::nullopt, 42);
  EXPECT_EQ(p.status, job::JobProposalStatus::Draft);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"job", "adaptive-subplan"}));
  EXPECT_EQ(p.suggested_family, "generic");
  EXPECT_EQ(p.created_at, 42);
  EXPECT_EQ(p.updated_at, 42);
  ASSERT_EQ(p.steps.size(), 3U);
  EXPECT_EQ(p.steps[0].id, "step_1");
  EXPECT_EQ(p.steps[2].id, "step_3");
  EXPECT_EQ(p.steps[0].title, "Fix the build");
  EXPECT_EQ(p.steps[0].kind, "job.analysis");
  EXPECT_EQ(p.steps[1].kind, "job.delegate");
  EXPECT_EQ(p.steps[2].kind, "job.analysis");
  EXPECT_EQ(p.steps[0].execution_mode, "acp");
  EXPECT_EQ(p.steps[0].metadata.at("model"), "m");
  EXPECT_EQ(p.steps[0].metadata.at("execution_isolation"), "policy wins");
}

TEST(AdaptiveSubplanProposal, PolicyMetadataKeysAndRules) {
  job::AnalysisRequest request;
  request.model = "request-model";
  // One case per rule: 1e12 is capped, "9" and "true" are strings and drop out, false is kept, the
  // blank prompt yields to the config's, the skill list loses its empty and numeric entries, and a
  // null task id still marks the request as provider-derived.
  request.metadata = parse(R"({"step_metadata":{"timeout_ms":1e12,"max_total_tokens":"9",
      "disable_waiting_for_input":false,"best_effort_on_missing_input":"true","system_prompt":"  ",
      "preferred_skills":[" a ","",3,"b"],"extension_task_id":null}})");
  // "default" must suppress the "model" key, although the request names "request-model".
  job::AnalysisStepConfig config{.prompt = "p", .model = "default", .system_prompt = "Be brief"};
  auto metadata = job::adaptive_subplan_policy_metadata(request, config);
  // Comparing the written text checks the key order as well as the values, and proves that the
  // dropped keys are absent.
  EXPECT_EQ(write(metadata),
            R"({"timeout_ms":2147483647,"disable_waiting_for_input":false,"system_prompt":"Be brief",)"
            R"("preferred_skills":["a","b"],"enable_tools":true,"web_search":false,"tool_contract":)" +
                write(request.tool_contract.to_json()) + R"(,"provider_subplan_execution":true})");
  // Without a config model the request's is used, the config's own skills are taken, and empty
  // metadata leaves the provider marker out.
  config.model.reset();
  config.preferred_skills = {"own"};
  request.metadata = boost::json::object();
  metadata = job::adaptive_subplan_policy_metadata(request, config);
  EXPECT_EQ(metadata.at("model"), "request-model");
  EXPECT_EQ(write(metadata.at("preferred_skills")), R"(["own"])");
  EXPECT_FALSE(metadata.contains("provider_subplan_execution"));
}

TEST(AdaptiveSubplanProposal, TitleAndSummary) {
  job::AnalysisStepConfig config{.prompt = "p"};
  job::WorkflowStepContext context(job::JobRun{}, {"s1", "job.analysis", parse("{}"), std::nullopt});
  job::AdaptiveAnalysisEnvelope with_summary{.verdict = "needs_subplan", .summary = "Split"};
  job::AdaptiveAnalysisEnvelope bare{.verdict = "needs_subplan"};
  // Surrounding spaces survive in the title; only a title that is blank throughout gives way to
  // the summary, then to the step id.
  config.metadata = parse(R"({"proposal_step_title":"  Mine  "})");
  EXPECT_EQ(job::adaptive_subplan_title(config, context, with_summary), "  Mine  ");
  config.metadata = parse(R"({"proposal_step_title":"   "})");
  EXPECT_EQ(job::adaptive_subplan_title(config, context, with_summary), "Split");
  EXPECT_EQ(job::adaptive_subplan_title(config, context, bare), "Subplan for s1");
  EXPECT_EQ(job::adaptive_subplan_summary(bare), "Auto-generated subplan from adaptive analysis verdict.");
}

TEST(AdaptiveSubplanProposal, SubstepsRenderedOutputsAndEnrichment) {
  job::AdaptiveSubstepPayload one{"a", "a", std::nullopt};
  // The lists differ in length so that the count tells which was used: suggested_substeps has one
  // entry and goes first, substeps has two and serves when the other is unset.
  job::AdaptiveAnalysisEnvelope both{
      .verdict = "v", .suggested_substeps = std::vector{one}, .substeps = std::vector{one, one}};
  EXPECT_EQ(job::adaptive_substeps(both).size(), 1U);
  both.suggested_substeps.reset();
  EXPECT_EQ(job::adaptive_substeps(both).size(), 2U);

  job::OrderedMap<boost::json::value> outputs;
  EXPECT_EQ(job::render_parent_outputs(outputs), "");
  outputs.set("step_1", "done");
  outputs.set("step_2", parse(R"({"ok":true})"));
  // Values are rendered as JSON, so a string keeps its quotes, and no newline follows the last
  // line.
  EXPECT_EQ(job::render_parent_outputs(outputs), "[step_1] \"done\"\n[step_2] {\"ok\":true}");

  job::AnalysisExecution execution{.content = "Blocked:\n- the budget\n- the owner"};
  // Both the summary and the only missing input are generic phrases, so neither tells the operator
  // anything. The two bullets of the content must replace the list, and the summary must change
  // with it.
  job::AdaptiveAnalysisEnvelope generic{.verdict = "needs_input",
                                        .summary = "Missing inputs",
                                        .missing_inputs = std::vector<std::string>{"missing inputs"}};
  auto enriched = job::enriched_missing_inputs_envelope(execution, generic);
  EXPECT_EQ(enriched.missing_inputs, (std::vector<std::string>{"the budget", "the owner"}));
  EXPECT_EQ(enriched.summary, "Additional inputs are required to continue.");
  EXPECT_EQ(job::adaptive_missing_inputs_line(enriched), "the budget; the owner");
  // With nothing to derive from the content, the envelope must come back unchanged, generic
  // entries included.
  execution.content = "no lists";
  EXPECT_EQ(job::enriched_missing_inputs_envelope(execution, generic), generic);
}

}  // namespace
