#include "job/provider_task/guardrail.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "job/provider_task/order.hpp"
#include "platform/json/value.hpp"

namespace {

using job::AdaptiveAnalysisEnvelope;
using job::AdaptiveSubstepPayload;
using job::ProviderTaskSpec;

ProviderTaskSpec spec(std::string id, std::string title, std::string kind) {
  return {.id = std::move(id), .title = std::move(title), .kind = std::move(kind), .prompt = "work it"};
}

// Execution order: t1 (materialise), t2 (revise), t3 (review); the planning task is left out.
const job::ProviderTaskBatch& batch() {
  static const job::ProviderTaskBatch b{
      .goal_id = "g",
      .goal = "Refresh",
      .tasks = {spec("t3", "Review", "review"), spec("t1", "Pages", "source_materialize"),
                spec("p", "Plan", "planning"), spec("t2", "Revise", "knowledge_revise")}};
  return b;
}

AdaptiveSubstepPayload followup(const std::string& id) {
  for (const auto& t : batch().tasks)
    if (t.id == id)
      return {.title = t.title, .prompt = job::provider_task_substep_prompt(t), .kind = "job.analysis"};
  return {};
}

AdaptiveAnalysisEnvelope split(std::optional<std::string> summary,
                               std::optional<std::vector<AdaptiveSubstepPayload>> substeps) {
  return {
      .verdict = "needs_subplan", .summary = std::move(summary), .suggested_substeps = std::move(substeps)};
}

TEST(ProviderTaskGuardrail, BreadthEnvelopeFromAnswers) {
  const auto t1 = batch().tasks[1];
  const auto t3 = batch().tasks[0];
  const std::string t1_summary =
      "Split provider task Pages into narrower executable steps before running it.";
  struct Case {
    const char* name;
    const ProviderTaskSpec& task;
    std::string content;
    std::optional<AdaptiveAnalysisEnvelope> want;
  };
  const std::vector<Case> cases = {
      {"prose only", t1, "This is too broad; split it into steps.", std::nullopt},
      {"ordinary result", t1, R"({"summary":"Wrote the page","artifacts":["wiki/a.md"]})", std::nullopt},
      {"another verdict", t1, R"({"verdict":"completed","summary":"done"})", std::nullopt},
      {"text after a leading object", t1, R"({"verdict":"needs_subplan","substeps":[{"title":"A"}]} more)",
       std::nullopt},
      {"verdict with substeps, kept", t1,
       R"(Plan: {"verdict":" Needs_Subplan ","summary":"S","suggested_substeps":[{"title":"A","prompt":"pa"},)"
       R"({"title":"B","kind":"job.analysis"}]})",
       AdaptiveAnalysisEnvelope{
           .verdict = "Needs_Subplan",
           .summary = "S",
           .suggested_substeps =
               std::vector<AdaptiveSubstepPayload>{{.title = "A", .prompt = "pa"},
                                                   {.title = "B", .prompt = "B", .kind = "job.analysis"}}}},
      {"verdict without substeps takes the follow-up tasks", t1,
       R"({"verdict":"needs_subplan","summary":"S","missing_inputs":["notes"],"substeps":[]})",
       AdaptiveAnalysisEnvelope{
           .verdict = "needs_subplan",
           .summary = "S",
           .missing_inputs = std::vector<std::string>{"notes"},
           .suggested_substeps = std::vector<AdaptiveSubstepPayload>{followup("t2"), followup("t3")}}},
      {"verdict without substeps for the last task", t3, R"({"verdict":"needs_subplan","summary":"S"})",
       AdaptiveAnalysisEnvelope{.verdict = "needs_subplan", .summary = "S"}},
      {"steps: a step member, a blank title and a bare string", t1,
       R"({"steps":[{"step":"Only step"},{"title":"  ","prompt":"x"},"bare"]})",
       split(t1_summary, std::vector<AdaptiveSubstepPayload>{{.title = "Only step", .prompt = "Only step"}})},
      {"plan before steps, message as summary", t1,
       R"({"message":"M","steps":[{"title":"S1"}],"plan":[{"name":"P1","instruction":"do p1","kind":" x "}]})",
       split("M", std::vector<AdaptiveSubstepPayload>{{.title = "P1", .prompt = "do p1", .kind = "x"}})},
      {"an empty plan falls through to steps", t1,
       R"({"plan":[{"title":" "}],"steps":[{"title":"S1","detail":"d","kind":7}]})",
       split(t1_summary, std::vector<AdaptiveSubstepPayload>{{.title = "S1", .prompt = "d"}})},
      {"a marker takes the follow-up tasks", t1, R"({"summary":"Too Broad for one pass","artifacts":[]})",
       split("Too Broad for one pass", std::vector<AdaptiveSubstepPayload>{followup("t2"), followup("t3")})},
      {"a marker in an ordinary summary, last task", t3,
       R"({"summary":"We split the work","artifacts":["wiki/a.md"]})",
       split("We split the work", std::nullopt)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job::provider_task_breadth_envelope_from_content(batch(), c.task, c.content), c.want) << c.name;
}

TEST(ProviderTaskGuardrail, SplitExecutionAndRejectText) {
  const auto task = batch().tasks[1];
  job::AnalysisExecution model{
      .model = "m1",
      .content = "ignored",
      .conversation_id = "c1",
      .usage = ai::Usage{.input_tokens = 3, .output_tokens = 4, .total_tokens = 7, .cache_read_tokens = 2},
      .metadata = boost::json::object{{"step_id", "s1"},
                                      {"job_id", "j1"},
                                      {"execution_isolation", boost::json::array{{{"mode", "worktree"}}}},
                                      {"step_metadata", boost::json::object{{"run_id", "nested"}}}}};
  job::AnalysisRequest request;
  request.metadata =
      boost::json::object{{"disable_waiting_for_input", "yes"},
                          {"step_metadata", boost::json::object{{"best_effort_on_missing_input", true}}}};
  auto envelope = split(
      std::nullopt, std::vector<AdaptiveSubstepPayload>{{.title = "A/1", .prompt = "pa"}, followup("t2")});

  auto out = job::provider_task_guardrail_split_execution(model, request, task, envelope, "reef-wiki");
  EXPECT_EQ(out.model, "m1");
  EXPECT_EQ(out.conversation_id, "c1");
  EXPECT_EQ(out.usage, model.usage);
  EXPECT_EQ(out.content,
            R"({"verdict":"needs_subplan","summary":"Provider task requires splitting before execution.",)"
            R"("suggested_substeps":[{"title":"A/1","prompt":"pa","kind":null},{"title":"Revise","prompt":)" +
                platform::json::write(boost::json::string(followup("t2").prompt)) +
                R"(,"kind":"job.analysis"}]})");
  EXPECT_EQ(platform::json::write(out.metadata),
            R"({"job_id":"j1","run_id":null,"step_id":"s1","execution_mode":"provider",)"
            R"("execution_target":"reef-wiki","extension_task_id":"t1","extension_task_kind":)"
            R"("source_materialize","extension_guardrail_verdict":"needs_subplan",)"
            R"("extension_guardrail_summary":"Provider task requires splitting before execution.",)"
            R"("execution_isolation":[{"mode":"worktree"}],"role_runtime_contract":null,)"
            R"("disable_waiting_for_input":null,"best_effort_on_missing_input":true})");
  // The content reads back as the adaptive verdict the subplan machinery runs.
  auto verdict = job::parse_adaptive_analysis_envelope(out.content);
  ASSERT_TRUE(verdict);
  ASSERT_TRUE(verdict->suggested_substeps);
  EXPECT_EQ(verdict->suggested_substeps->size(), 2U);

  // Without substeps the content has no list.
  auto bare =
      job::provider_task_guardrail_split_execution(model, request, task, split("S", std::nullopt), "p");
  EXPECT_EQ(bare.content, R"({"verdict":"needs_subplan","summary":"S"})");

  EXPECT_EQ(job::provider_task_guardrail_reject_error(task, split("Too wide", std::nullopt)),
            "Provider task t1 is too broad to execute directly and no executable substeps were provided: "
            "Too wide");
  EXPECT_EQ(job::provider_task_guardrail_reject_error(task, split(std::nullopt, std::nullopt)),
            "Provider task t1 is too broad to execute directly and no executable substeps were provided: "
            "Provider task requires splitting before execution.");
}

}  // namespace
