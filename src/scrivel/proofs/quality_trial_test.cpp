/*
 * Checks the quality trial as pure data, starting from a packet that meets all the rules and
 * changing the few members a case is about. The table walks the ladder of diagnoses and then the
 * history rules, comparing diagnosis, decision, repeat count and budget for each row. A second
 * test fixes the exact serialised record and its defaults. Because the base packet is complete, a
 * row's diagnosis can be traced to its own override or payload.
 */
#include "scrivel/proofs/quality_trial.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

// A packet meeting every rule, with `extra` members replacing or adding to it.
json::value command(const char* extra = "{}") {
  // This base has to stay qualified: a gap here would be reported ahead of any later rule a row
  // wants to reach. It sets no attempt, history or output references, so the defaults apply unless
  // a row adds them.
  json::object packet = json::parse(R"({"command_id":"c9","nearest_module_inventory":["tools/x"],
      "domain_assumptions_reviewed":true,"native_check_passed":true,"native_tests_passed":true,
      "positive_cases":["p"],"negative_cases":["n"],"expected_exit_codes":[0,2],
      "package_proof_ref":"pkg","review_receipt_ref":"rcpt","unsupported_claims":[]})")
                            .as_object();
  auto changes = json::parse(extra);
  // A change replaces the whole member and isn't merged into it, so {"negative_cases":[]} really
  // empties the list. null is stored as null; it doesn't remove the key.
  for (const auto& m : changes.as_object()) packet[m.key()] = m.value();
  return json::object{{"command", "run_eval"}, {"packet", packet}};
}

// Stands for a passing eval payload. The trial reads nothing but ok from it, so the other payload
// members aren't needed.
const json::value kOk = json::object{{"ok", true}};

TEST(QualityTrial, LadderDecisionsAndBudgets) {
  // same is the expected count including the present trial, so it is 1 even for a qualified packet
  // or an empty history.
  struct Row {
    json::value command;
    json::value payload;
    const char* diagnosis;
    const char* decision;
    std::int64_t same, budget;
  };
  // Several rows use the wrong type on purpose of the rule: "yes" for a boolean, an object or null
  // for a list, 7 for a reference; all have to fail like missing evidence. In the history rows,
  // one earlier match gives count 2 and budget 0 but still a retry, and two give count 3 and the
  // execution gap. The repeated inventory gap keeps its budget of 2, and unrelated or non-string
  // history entries leave the count at 1.
  for (const auto& row : std::vector<Row>{
           {command(), kOk, "qualified", "accept-for-review", 1, 0},
           {json::object{}, kOk, "incomplete-module-inventory", "revise-input-and-retry", 1, 2},
           {command(R"({"domain_assumptions_reviewed":"yes"})"), kOk, "wrong-domain-assumptions",
            "revise-input-and-retry", 1, 1},
           {command(), json::object{{"ok", false}}, "syntax-or-tool-uncertainty", "revise-input-and-retry", 1,
            1},
           {command(R"({"native_tests_passed":false})"), kOk, "syntax-or-tool-uncertainty",
            "revise-input-and-retry", 1, 1},
           {command(R"({"positive_cases":{"a":1}})"), kOk, "missing-positive-tests", "revise-input-and-retry",
            1, 1},
           {command(R"({"negative_cases":[]})"), kOk, "missing-negative-tests", "revise-input-and-retry", 1,
            1},
           {command(R"({"expected_exit_codes":null})"), kOk, "missing-exit-code-proof",
            "revise-input-and-retry", 1, 1},
           {command(R"({"package_proof_ref":7})"), kOk, "incomplete-packaging", "revise-input-and-retry", 1,
            1},
           {command(R"({"package_proof_ref":""})"), kOk, "incomplete-packaging", "revise-input-and-retry", 1,
            1},
           {command(R"({"review_receipt_ref":""})"), kOk, "missing-review-receipt", "revise-input-and-retry",
            1, 1},
           {command(R"({"unsupported_claims":["fast"]})"), kOk, "unsupported-claims",
            "revise-input-and-retry", 1, 1},
           {command(R"({"quality_attempt":3,"review_receipt_ref":""})"), kOk, "missing-review-receipt",
            "open-tallowin-execution-gap", 1, 1},
           {command(R"({"quality_attempt":3})"), kOk, "qualified", "accept-for-review", 1, 0},
           {command(R"({"review_receipt_ref":"","prior_diagnoses":["missing-review-receipt",1]})"), kOk,
            "missing-review-receipt", "revise-input-and-retry", 2, 0},
           {command(R"({"nearest_module_inventory":[],"prior_diagnoses":["incomplete-module-inventory"]})"),
            kOk, "incomplete-module-inventory", "revise-input-and-retry", 2, 2},
           {command(R"({"review_receipt_ref":"","prior_diagnoses":["missing-review-receipt",
               "missing-review-receipt"]})"),
            kOk, "missing-review-receipt", "open-tallowin-execution-gap", 3, 0},
           {command(R"({"review_receipt_ref":"","prior_diagnoses":["qualified",{"d":1}]})"), kOk,
            "missing-review-receipt", "revise-input-and-retry", 1, 1},
       }) {
    // The command is printed with the failures below, since the rows have no names and several
    // share a diagnosis.
    auto trial = quality_trial(row.command, row.payload);
    EXPECT_EQ(trial.at("diagnosis"), json::value(row.diagnosis)) << json::write(row.command);
    EXPECT_EQ(trial.at("decision"), json::value(row.decision)) << json::write(row.command);
    EXPECT_EQ(trial.at("same_diagnosis_count"), json::value(row.same)) << json::write(row.command);
    EXPECT_EQ(trial.at("inspection_budget"), json::value(row.budget)) << json::write(row.command);
    EXPECT_EQ(trial.at("qualified"), json::value(std::string(row.diagnosis) == "qualified"));
  }
}

// Compares the serialised text, so it pins member order, types and default wording at once; adding
// or moving a member of the record means updating this string. The same instruction is expected
// under expected_improvement and next_input_instruction.
TEST(QualityTrial, RecordForm) {
  EXPECT_EQ(
      json::write(quality_trial(command(R"({"quality_output_refs":["a","b"]})"), kOk)),
      R"({"contract_id":"scrivel.quality-trial.v1","trial_id":"trial-c9-1",)"
      R"("hypothesis":"The revised general input will close the diagnosed quality gap.",)"
      R"("input_revision":"r1","expected_improvement":"Retain the qualified input and its evidence lineage.",)"
      R"("output_refs":["a","b"],"diagnosis":"qualified","decision":"accept-for-review","qualified":true,)"
      R"("attempt":1,"same_diagnosis_count":1,)"
      R"("next_input_instruction":"Retain the qualified input and its evidence lineage.",)"
      R"("preserves_failed_evidence":true,"scenario_answer_embedded":false,"inspection_budget":0})");
  // Explicit values win over the defaults: attempt 2 alone would give the revision "r2", but
  // "rev-b" is kept, while the trial id still ends in the attempt number.
  auto revised = quality_trial(
      command(R"({"quality_attempt":2,"input_revision":"rev-b","quality_hypothesis":"h"})"), kOk);
  EXPECT_EQ(revised.at("trial_id"), json::value("trial-c9-2"));
  EXPECT_EQ(revised.at("input_revision"), json::value("rev-b"));
  EXPECT_EQ(revised.at("hypothesis"), json::value("h"));
  EXPECT_EQ(quality_next_input("unsupported-claims"),
            "Lower or remove claims that exceed the attached evidence and product claim ceiling.");
  // An unknown name isn't an error; it falls back to the text used for a qualified trial.
  EXPECT_EQ(quality_next_input("anything"), "Retain the qualified input and its evidence lineage.");
}

}  // namespace
