/*
 * Pins what the resume, waiting-for-input and controller-iteration helpers answer, by passing them
 * small JSON literals and comparing the whole result. The broader checks are tables or loops, so a
 * new case is one more row. The helpers are called directly, without store, server or runtime, and
 * the tests share no state, so their order does not matter.
 */
#include "job/analysis/resume.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using platform::json::parse;

TEST(ResumeInstruction, FromRunInputs) {
  // The rows fix the order of the search. A blank string at the top ends it with none even though
  // "resume_input" has text, while the number 5 does not count and the nested string is used. The
  // text scan stops at the first double quotation mark, even an escaped one, so say \"hi\" yields
  // the word say, a space and a backslash.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"resume_content":"  go on \n"})", "go on"},
      {R"({"resume_content":"   ","resume_input":{"resume_content":"text"}})", std::nullopt},
      {R"({"resume_content":5,"resume_input":{"resume_content":" nested "}})", "nested"},
      {R"({"resume_input":"resume_content"})", std::nullopt},
      {R"({"resume_input":"{\"resume_content\":\"x\"}"})", std::nullopt},
      {R"([{"resume_content":" in array "}])", "in array"},
      {R"({"other":{"deep":[1,{"resume_content":"scan"}]}})", "scan"},
      {R"({"x":{"resume_content":"say \"hi\""}})", "say \\"},
      {R"({"x":1})", std::nullopt},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(job::resume_instruction_from_json(parse(input)), expected) << input;
  EXPECT_EQ(job::resume_instruction_from_input(std::nullopt), std::nullopt);
  // Without a closing quotation mark the answer is none, not the rest of the text.
  EXPECT_EQ(job::resume_instruction_from_serialized_json(R"({"resume_content":"open)"), std::nullopt);

  job::WorkflowStepContext context(job::JobRun{}, job::WorkflowStepDefinition{});
  EXPECT_EQ(job::resume_instruction_from_context(context), std::nullopt);
  context.input = parse(R"({"resume_content":"ctx"})");
  EXPECT_EQ(job::resume_instruction_from_context(context), "ctx");
}

TEST(WaitingForInputSettings, LookupsAndPrecedence) {
  EXPECT_EQ(job::waiting_for_input_disabled_from_metadata(parse(R"({"disable_waiting_for_input":true})")),
            true);
  // The string "true" counts as no answer rather than as false, which lets a caller go on to its
  // next source.
  EXPECT_EQ(job::waiting_for_input_disabled_from_metadata(parse(R"({"disable_waiting_for_input":"true"})")),
            std::nullopt);
  // step_metadata is searched, not metadata, when both are there.
  EXPECT_EQ(job::best_effort_on_missing_input_from_metadata(
                parse(R"({"step_metadata":{"x":1},"metadata":{"best_effort_on_missing_input":true}})")),
            std::nullopt);
  // An explicit false must stay distinct from none, or it could not override a later source.
  EXPECT_EQ(job::best_effort_on_missing_input_from_metadata(
                parse(R"({"metadata":{"best_effort_on_missing_input":false}})")),
            false);

  // Sets nothing but the two configs, so the result depends on them alone.
  auto workflow = [](std::string_view step_config, std::string_view job_config) {
    job::WorkflowStepDefinition step;
    step.config = parse(step_config);
    job::JobDefinition definition;
    definition.config = parse(job_config);
    return job::workflow_disable_waiting_for_input(step, definition);
  };
  // The step's false wins over the job's true: precedence goes by which config answers, not by
  // which one says true.
  EXPECT_FALSE(workflow(R"({"disable_waiting_for_input":false})", R"({"disable_waiting_for_input":true})"));
  // The step's string is no answer, so the job config is asked, and there the setting is found
  // below "profile_metadata".
  EXPECT_TRUE(workflow(R"({"disable_waiting_for_input":"true"})",
                       R"({"profile_metadata":{"disable_waiting_for_input":true}})"));
  EXPECT_FALSE(
      workflow(R"({"disable_waiting_for_input":"true"})", R"({"disable_waiting_for_input":"true"})"));
}

TEST(MissingInputTexts, GenericPhrasesAndStrings) {
  for (std::string_view generic :
       {"", "  MISSING INPUTS \n", "Analysis requires additional inputs.", "more information is required"})
    EXPECT_TRUE(job::generic_missing_input_text(generic)) << generic;
  // The whole text is compared, not its start: "missing inputs" is generic, "missing inputs: key"
  // is not.
  for (std::string_view specific : {"missing input", "need the API key", "missing inputs: key"})
    EXPECT_FALSE(job::generic_missing_input_text(specific)) << specific;
  // Splitting at the semicolons gives five pieces, of which the three blank ones are dropped.
  EXPECT_EQ(job::waiting_message_items(" a ;; ;b;"), (std::vector<std::string>{"a", "b"}));

  const json::value v = parse(R"({"a":"  x  ","blank":"  ","n":1,"nested":{"a":"y"}})");
  EXPECT_EQ(job::provider_metadata_string(v, "a"), "x");
  EXPECT_EQ(job::provider_metadata_string(v, "blank"), std::nullopt);
  // Unlike provider_metadata_string, this lookup keeps the spaces around the text.
  EXPECT_EQ(job::mapped_object_string(v, "a"), "  x  ");
  EXPECT_EQ(job::mapped_object_string(v, "blank", "a"), "  x  ");
  EXPECT_EQ(job::mapped_object_string(v, "n", "blank"), std::nullopt);
  EXPECT_EQ(job::provider_metadata_string(json::array{}, "a"), std::nullopt);
}

TEST(ControllerIterations, DecisionsAndWords) {
  // The number 3 is taken although "next" holds an object; "next" itself counts only as an object,
  // so the string "x" below gives none.
  EXPECT_EQ(job::decision_next_iteration(parse(R"({"next_iteration":3,"next":{"a":1}})")), json::value(3));
  EXPECT_EQ(job::decision_next_iteration(parse(R"({"next":{"a":1}})")), parse(R"({"a":1})"));
  EXPECT_EQ(job::decision_next_iteration(parse(R"({"next":"x"})")), std::nullopt);
  EXPECT_EQ(job::decision_next_iteration(parse("[]")), std::nullopt);
  using job::RunStatus;
  // Only the three finished statuses carry a decision.
  const std::tuple<RunStatus, std::string, std::optional<std::string>> words[] = {
      {RunStatus::Pending, "pending", std::nullopt},
      {RunStatus::Running, "active", std::nullopt},
      {RunStatus::WaitingForInput, "waiting_input", std::nullopt},
      {RunStatus::Succeeded, "completed", "accepted"},
      {RunStatus::Failed, "failed", "rejected"},
      {RunStatus::Cancelled, "cancelled", "cancelled"},
  };
  for (const auto& [status, word, decision] : words) {
    EXPECT_EQ(job::completed_iteration_status(status), word);
    EXPECT_EQ(job::completed_iteration_decision(status), decision);
  }
}

}  // namespace
