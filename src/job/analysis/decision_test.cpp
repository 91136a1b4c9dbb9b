/*
 * Pins the decision word for sample texts, the precedence of the three sources, and the edge cases
 * of the trimming and marker helpers. The text rows pass through the public entry point, so they
 * exercise both blocker scans and the order of the markers together.
 */
#include "job/analysis/decision.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace {

using platform::json::parse;

TEST(AnalysisDecision, FromText) {
  struct Case {
    const char* text;
    const char* decision;
  };
  // "remaining_blockers: []" still opens a section, so the bullet below it blocks, while "[none]"
  // settles the matter on its own line. In the row that begins with an emoji the header is not at
  // the start of its line, so no section opens. The last row is not valid UTF-8: the scan works on
  // bytes and still sees a blocker.
  const Case cases[] = {
      {"All good.", "accepted"},
      {"Remaining_Blockers: none", "accepted"},
      {"remaining_blockers:\n- none\n- n/a\n\nfollow_up_gaps: x", "accepted"},
      {"remaining_blockers:\n- the API key is missing", "blocked"},
      {"remaining_blockers:\n* none", "blocked"},
      {"remaining_blockers:\nthe build server is down", "blocked"},
      {"remaining_blockers: []\n- still waiting on legal", "blocked"},
      {"remaining_blockers: [none]", "accepted"},
      {"remaining_blockers: 'n/a'.", "accepted"},
      {"{\n \"remaining_blockers\": [\n  \"db migration\"\n ]\n}", "blocked"},
      {"{\"remaining_blockers\": [ ]}", "accepted"},
      {"{\"remaining_blockers\": 3}", "accepted"},
      {"repair_decision: no_change\n{\"result_decision\":\"blocked\"}", "blocked"},
      {"repair_decision: needs_external_owner", "blocked"},
      {"repair_decision:review", "accepted"},
      {"Repair_Decision: Review", "review"},
      {"{\"result_decision\": \"no_change\"}", "no_change"},
      {"{\"result_decision\":\"review\"} repair_decision: no_change", "no_change"},
      {"\xF0\x9F\x98\x80 remaining_blockers:\n\xF0\x9F\x98\x80", "accepted"},
      {"remaining_blockers:\n\xED\xA0\x80 x", "blocked"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(job::analysis_result_decision_from_text(c.text), c.decision) << c.text;
}

TEST(AnalysisDecision, MetadataBeforeConfigBeforeText) {
  struct Case {
    const char* execution_metadata;
    const char* config_metadata;
    const char* content;
    const char* decision;
  };
  // A source is skipped when its word is unknown, is not a string or sits in a non-object such as
  // [1]. Nested step metadata counts for the execution but not for the configuration, which is why
  // the fifth row falls through to the text. In the last row the configuration beats a blocked
  // marker in the text.
  const Case cases[] = {
      {R"({"result_decision":" Blocked\n"})", "{}", "fine", "blocked"},
      {R"({"result_decision":"approved"})", R"({"result_decision":"review"})", "fine", "review"},
      {R"({"result_decision":3})", "{}", "repair_decision: no_change", "no_change"},
      {R"({"step_metadata":{"result_decision":"no_change"}})", R"({"result_decision":"review"})", "x",
       "no_change"},
      {"{}", R"({"step_metadata":{"result_decision":"review"}})", "fine", "accepted"},
      {"[1]", R"({"result_decision":"ACCEPTED"})", "repair_decision: blocked", "accepted"},
  };
  for (const auto& c : cases) {
    job::AnalysisStepConfig config{.prompt = "p"};
    config.metadata = parse(c.config_metadata);
    job::AnalysisExecution execution{.model = "m", .content = c.content};
    execution.metadata = parse(c.execution_metadata);
    EXPECT_EQ(job::analysis_result_decision(config, execution), c.decision) << c.execution_metadata;
  }
}

TEST(AnalysisDecision, PayloadAndMarkerHelpers) {
  // White space goes first, then the punctuation at both ends, spaces included, until the letters
  // of none are reached.
  EXPECT_EQ(job::normalize_blocker_payload("  -[ 'none' ].; "), "none");
  EXPECT_TRUE(job::blocker_payload_is_empty("{\"null\"}"));
  EXPECT_FALSE(job::blocker_payload_is_empty("none yet"));
  EXPECT_TRUE(job::is_result_marker_line("validation: ok"));
  EXPECT_FALSE(job::is_result_marker_line("- validation: ok"));
  // A text shorter than the prefix is simply no match.
  EXPECT_FALSE(job::has_text_prefix("ab", "abc"));
  EXPECT_EQ(job::normalize_analysis_result_decision(" no_change "), "no_change");
  // Only the ends are trimmed, so a space in place of the underscore makes the word unknown.
  EXPECT_EQ(job::normalize_analysis_result_decision("no change"), std::nullopt);
}

}  // namespace
