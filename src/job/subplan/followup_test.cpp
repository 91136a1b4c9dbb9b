/*
 * Checks the prompt builders, the request copy and the limit lookup of the adaptive requests as
 * plain function calls, so no executor, model answer or coroutine takes part. Prompts are compared
 * by exact text or by fragments that span a section border, which pins both the wording and the
 * order of the sections.
 */
#include "job/subplan/followup.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace {

using platform::json::parse;

// Builds a context for step "s2" from the two things that vary here: the earlier outputs, and the
// run input that carries resume_content. With both left empty, the prompts show neither section.
job::WorkflowStepContext context_with(job::OrderedMap<boost::json::value> outputs,
                                      std::optional<boost::json::value> input = {}) {
  return job::WorkflowStepContext(job::JobRun{}, {"s2", "job.analysis", parse("{}"), std::nullopt},
                                  std::nullopt, std::move(outputs), {}, std::move(input));
}

TEST(AdaptiveFollowup, JudgmentPromptParts) {
  job::AnalysisStepConfig config{.prompt = "Check it"};
  job::AnalysisExecution execution{.content = ""};
  // Empty content keeps its section: the blank body sits between two "\n\n" separators, hence the
  // four newlines after "Current analysis output:". The resume and previous-output sections vanish
  // completely when they have nothing to show.
  std::string bare = job::adaptive_decision_prompt(context_with({}), config, execution);
  EXPECT_EQ(
      bare,
      "Original step prompt:\n\nCheck it\n\nStep id: s2\n\nCurrent analysis output:\n\n\n\nDecide whether "
      "this "
      "output is complete, needs external input, or should be expanded into a child subplan.\n\nIf the "
      "current output mainly reports blockers, missing facts, provisional screening status, or next actions, "
      "it is not completed.");
  job::OrderedMap<boost::json::value> outputs;
  outputs.set("s1", 1);
  // The padded " go " must appear as "go", and the outputs must come directly before the closing
  // "If the current output" sentence.
  std::string full = job::adaptive_decision_prompt(
      context_with(outputs, parse(R"({"resume_content":" go "})")), config, execution);
  EXPECT_NE(full.find("\n\nOperator resume guidance:\n\ngo\n\nTreat this resume guidance as authoritative."),
            std::string::npos);
  EXPECT_NE(full.find("\n\nPrevious step outputs:\n[s1] 1\n\nIf the current output"), std::string::npos);
}

TEST(AdaptiveFollowup, FillPromptsAndTheirDefaults) {
  job::AnalysisStepConfig config{.prompt = "Check it"};
  job::AnalysisExecution execution{.content = "out"};
  // With neither a summary nor lists, both fill prompts must fall back to their default texts.
  job::AdaptiveAnalysisEnvelope bare{.verdict = "needs_input"};
  auto context = context_with({}, parse(R"({"resume_content":"assume"})"));
  std::string missing = job::adaptive_missing_inputs_fill_prompt(context, config, execution, bare);
  EXPECT_NE(missing.find(
                "Current missing-input summary:\n\nThe step is blocked on missing inputs.\n\nList the exact"),
            std::string::npos);
  EXPECT_NE(missing.find("Operator resume guidance:\n\nassume\n\nIf this guidance authorizes"),
            std::string::npos);
  std::string subplan = job::adaptive_subplan_fill_prompt(context, config, execution, bare);
  EXPECT_NE(subplan.find("Current subplan summary:\n\nThis step should be decomposed into smaller tasks."),
            std::string::npos);
  // The same context carries resume guidance, yet only the missing-inputs prompt shows it.
  EXPECT_EQ(subplan.find("Operator resume guidance:"), std::string::npos);
  EXPECT_TRUE(subplan.ends_with("Infer the best child tasks from the step objective and current output."));
  EXPECT_TRUE(
      job::adaptive_subplan_fill_system_prompt().ends_with("Do not return completed or needs_input."));
}

TEST(AdaptiveFollowup, RequestsAreCopiesWithoutToolsUnderTheStepsLimits) {
  job::AnalysisRequest request;
  request.model = "m";
  request.execution_mode = "acp";
  request.enable_tools = true;
  request.web_search = true;
  request.preferred_skills = {"x"};
  // Both limits sit under "step_metadata" to exercise the nested lookup, and 1e12 exceeds 32 bits,
  // so it is expected as 2147483647.
  request.metadata = parse(R"({"step_metadata":{"timeout_ms":90000,"max_total_tokens":1e12}})");
  // A blank skill block must leave neither text nor a separator behind the prompt.
  job::AnalysisRequest copy = job::adaptive_request(request, "ask", "  ", "sys");
  EXPECT_EQ(copy.prompt, "ask");
  EXPECT_EQ(copy.system_prompt, "sys");
  EXPECT_EQ(copy.preferred_skills, std::vector<std::string>{"analysis-adaptation"});
  EXPECT_FALSE(copy.enable_tools || copy.web_search);
  EXPECT_EQ(copy.model, "m");
  EXPECT_EQ(copy.execution_mode, "acp");
  EXPECT_EQ(job::adaptive_request(request, "ask", "skills", "sys").prompt, "ask\n\nskills");

  job::AnalysisStepConfig config{.prompt = "p"};
  job::AnalysisPolicy limits = job::adaptive_followup_policy(config, request);
  EXPECT_EQ(limits.timeout_ms, 90000);
  EXPECT_EQ(limits.max_total_tokens, 2147483647);
  // The timeout now comes from the policy, while a limit written as the string "100" is not a
  // number and gives none.
  config.policy.timeout_ms = 5;
  request.metadata = parse(R"({"max_total_tokens":"100"})");
  limits = job::adaptive_followup_policy(config, request);
  EXPECT_EQ(limits.timeout_ms, 5);
  EXPECT_EQ(limits.max_total_tokens, std::nullopt);
}

}  // namespace
