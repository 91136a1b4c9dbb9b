/*
 * Judges the evidence in a command's packet and turns the verdict into a record that says what to
 * do next. quality_trial takes the diagnosis from quality_diagnosis, looks up its instruction in
 * quality_next_input, and combines it with the attempt number and the packet's list of earlier
 * diagnoses to reach a decision and a budget. The diagnosis strings link all three functions and
 * are also matched against stored history, so renaming one affects the ladder, the instruction
 * table and the counting of repeats. Nothing is kept between calls; the history has to arrive in
 * the packet.
 */
#include "scrivel/proofs/quality_trial.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "scrivel/journal/json.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// A missing key, null or a value that isn't an array counts as empty too, so {"a":1} under
// positive_cases is no evidence.
bool empty_array(const json::value& packet, std::string_view key) {
  return json_array_items(packet, key).empty();
}

}  // namespace

// The order of the checks is the priority: a packet that lacks both its inventory and its review
// receipt is diagnosed with the inventory, and the receipt surfaces after that is fixed. Moving a
// check changes which gap is reported first.
std::string quality_diagnosis(const json::value& command, const json::value& payload) {
  auto packet = json_object_field_or_empty(command, "packet");
  if (empty_array(packet, "nearest_module_inventory")) return "incomplete-module-inventory";
  // The default is false, so absent evidence fails. The string "yes" fails as well, since a JSON
  // boolean is required.
  if (!json_bool(packet, "domain_assumptions_reviewed", false)) return "wrong-domain-assumptions";
  // Three sources share one diagnosis: the harness verdict in the payload and the two claims in
  // the packet. A packet can't talk its way past a failed harness.
  if (!json_bool(payload, "ok", false) || !json_bool(packet, "native_check_passed", false) ||
      !json_bool(packet, "native_tests_passed", false))
    return "syntax-or-tool-uncertainty";
  if (empty_array(packet, "positive_cases")) return "missing-positive-tests";
  if (empty_array(packet, "negative_cases")) return "missing-negative-tests";
  if (empty_array(packet, "expected_exit_codes")) return "missing-exit-code-proof";
  // A reference that isn't a string, such as 7, reads as "" and fails like a missing one.
  if (scrivel_json_string(packet, "package_proof_ref", "").empty()) return "incomplete-packaging";
  if (scrivel_json_string(packet, "review_receipt_ref", "").empty()) return "missing-review-receipt";
  // The one list that has to be empty. Leaving it out passes, unlike the lists above.
  if (!empty_array(packet, "unsupported_claims")) return "unsupported-claims";
  return "qualified";
}

std::string quality_next_input(std::string_view diagnosis) {
  // The size has to match the number of rows: an extra row doesn't compile, while a missing one
  // leaves a pair of empty strings that would match an empty diagnosis. The names have to equal
  // the strings returned by quality_diagnosis.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kInstructions = {{
      {"incomplete-module-inventory",
       "Inventory the nearest module, package boundary, public API, and existing tests before selecting a "
       "mutation."},
      {"wrong-domain-assumptions",
       "State and review the domain assumptions that affect the change; preserve unresolved assumptions as "
       "evidence gaps."},
      {"syntax-or-tool-uncertainty",
       "Use native IDE/check output to isolate the smallest failing boundary, then make one bounded general "
       "correction."},
      {"missing-positive-tests",
       "Add declared positive cases tied to the acceptance criteria and record their exact receipts."},
      {"missing-negative-tests",
       "Add fail-closed negative cases for authority, input, evidence, and boundary violations without "
       "embedding scenario answers."},
      {"missing-exit-code-proof",
       "Declare and verify exact success and failure exit codes for the executable surface."},
      {"incomplete-packaging",
       "Produce package/build proof that binds the verified source to the runnable artifact."},
      {"missing-review-receipt",
       "Request an explicit review receipt; execution success alone cannot become acceptance."},
      {"unsupported-claims",
       "Lower or remove claims that exceed the attached evidence and product claim ceiling."},
  }};
  for (const auto& [name, instruction] : kInstructions)
    if (name == diagnosis) return std::string(instruction);
  // Reached for "qualified", but also for a name the table doesn't know, so a new diagnosis
  // without a row would silently get this text.
  return "Retain the qualified input and its evidence lineage.";
}

json::object quality_trial(const json::value& command, const json::value& payload) {
  auto packet = json_object_field_or_empty(command, "packet");
  auto diagnosis = quality_diagnosis(command, payload);
  // Counts matches anywhere in the history, not just consecutive ones, and skips entries that
  // aren't strings.
  std::int64_t repeats = 0;
  for (const auto& prior : json_array_items(packet, "prior_diagnoses"))
    if (prior.is_string() && prior.as_string() == diagnosis) ++repeats;
  auto attempt = json_int(packet, "quality_attempt", 1);
  bool qualified = diagnosis == "qualified";
  // Qualified is tested first, so a good packet is accepted even on attempt 3. Otherwise the third
  // attempt, or two earlier sightings of the same diagnosis, ends the retries: attempt 1 with two
  // matching entries already opens the gap.
  std::string decision = qualified                      ? "accept-for-review"
                         : attempt >= 3 || repeats >= 2 ? "open-tallowin-execution-gap"
                                                        : "revise-input-and-retry";
  // A missing inventory gets 2 however often it was seen; other gaps get 1 the first time and 0
  // once repeated. The decision plays no part: attempt 3 with a new diagnosis opens the gap and
  // still has a budget of 1.
  std::int64_t budget = qualified ? 0 : diagnosis == "incomplete-module-inventory" ? 2 : repeats == 0 ? 1 : 0;
  auto instruction = quality_next_input(diagnosis);
  json::object trial;
  trial["contract_id"] = "scrivel.quality-trial.v1";
  // Command "c9" on its second attempt gives "trial-c9-2"; without a command id the middle part is
  // empty, as in "trial--1".
  trial["trial_id"] =
      "trial-" + scrivel_json_string(packet, "command_id", "") + "-" + std::to_string(attempt);
  trial["hypothesis"] = scrivel_json_string(
      packet, "quality_hypothesis", "The revised general input will close the diagnosed quality gap.");
  trial["input_revision"] = scrivel_json_string(packet, "input_revision", "r" + std::to_string(attempt));
  trial["expected_improvement"] = instruction;
  trial["output_refs"] = json_array_items(packet, "quality_output_refs");
  trial["diagnosis"] = diagnosis;
  trial["decision"] = decision;
  trial["qualified"] = qualified;
  trial["attempt"] = attempt;
  // Includes the present trial, so a first sighting gives 1 and two earlier ones give 3. It is 1
  // more than the number the decision compares.
  trial["same_diagnosis_count"] = repeats + 1;
  trial["next_input_instruction"] = instruction;
  trial["preserves_failed_evidence"] = true;
  trial["scenario_answer_embedded"] = false;
  trial["inspection_budget"] = budget;
  return trial;
}

}  // namespace scrivel
