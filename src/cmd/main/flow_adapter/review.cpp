// `flow-adapter review`: an independent reviewer agent, in a task capsule of its own with copies of the
// evidence a review packet names, writes an acceptance-review receipt; the first receipt that satisfies the
// receipt contract for the packet is published into the workspace. At most three reviewer trials, each
// shown the issues of the one before, and never with the web tools.
#include <algorithm>
#include <cerrno>

#include "cmd/main/flow_adapter/flow_adapter.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::main::flow_adapter {

namespace {

// Bounds the loop in review. When the last trial also fails, review ends with an error and
// publishes nothing.
constexpr int kReviewTrials = 3;

// Each of these must be a string in both packet and receipt, with identical text. The same names
// are spelled out in review_prompt, so a field added here must be added there too, or reviewers
// would be failed for something they were not told to copy. The order here is also the order in
// which mismatches are reported.
constexpr std::string_view kIdentityFields[] = {
    "review_id",     "run_id",      "work_item_id",        "declaration_id",   "result_id",  "attempt_id",
    "output_digest", "reviewer_id", "review_authority_id", "receipt_artifact", "recorded_at"};

// Lets the caller go on checking after a member turns out to be absent or not an array: it then
// gets a shared empty array, and missing tells that apart from an array that is really empty. The
// flag is overwritten on each call, so it must be read before the next one. The returned reference
// may point into members and must not outlive it.
const json::array& array_or_empty(const json::object& members, std::string_view key, bool& missing) {
  static const json::array kEmpty;
  const json::value* v = members.if_contains(key);
  missing = !v || !v->is_array();
  return missing ? kEmpty : v->get_array();
}

// Membership is by json_equal on the whole value, with no path clean-up: "/out/final.json" does
// not match a listed "out/final.json". An empty list matches nothing.
bool in_list(const json::array& list, const json::value& item) {
  for (const json::value& e : list)
    if (json_equal(e, item)) return true;
  return false;
}

std::string joined(const Issues& issues, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i) out += separator;
    out += issues[i];
  }
  return out;
}

// A read-only (0444) text copy. A copy left at the target (the same reference named twice, a repeated
// review of the attempt) is read-only itself and would refuse to be opened for writing, so it is removed
// first.
platform::Task<void> copy_read_only(std::string source, std::string target) {
  namespace fsx = trelmont::fsx;
  // The source is read in full before the old copy is removed, so a failed read leaves that copy
  // in place.
  std::string text = co_await fsx::read_record_file(std::move(source), fsx::bounds::kDossierFileBytes);
  // A reference may contain folders, as in att/attestation.json, so the parent inside the capsule
  // has to exist before the write.
  co_await fsx::make_home_aware_directory(trelmont::pathx::dirname(target));
  try {
    co_await fsx::remove(target);
  } catch (const platform::OsError& e) {
    // On a first copy there is nothing to remove, and ENOENT is the normal outcome. Other errors
    // go on to the caller, since the write below counts on the old file being gone.
    if (e.code() != ENOENT) throw;
  }
  co_await fsx::write_bytes_no_follow(std::move(target), std::move(text), 0444);
}

}  // namespace

// Returns every issue it can find instead of stopping at the first, because review hands the list
// to the next trial; an empty list means that the receipt may be published. Only a packet or
// receipt that is not an object ends the check early, as there are no fields to look at then.
Issues review_receipt_issues(const json::value& packet_value, const json::value& receipt_value) {
  if (!packet_value.is_object()) return {"review packet must be an object"};
  if (!receipt_value.is_object()) return {"review receipt must be an object"};
  const json::object& packet = packet_value.get_object();
  const json::object& receipt = receipt_value.get_object();
  Issues issues;
  const json::value* contract = receipt.if_contains("contract_id");
  if (!contract || !contract->is_string() || contract->get_string() != "rivulon.acceptance-review.v1")
    issues.emplace_back("contract_id must be rivulon.acceptance-review.v1");
  for (std::string_view key : kIdentityFields) {
    const json::value* want = packet.if_contains(key);
    const json::value* got = receipt.if_contains(key);
    // A field missing from the packet counts as a mismatch as well, even if the receipt has it.
    // Nothing is trimmed: a packet run_id of " r1 " is not matched by "r1".
    if (!want || !got || !want->is_string() || !got->is_string() || want->get_string() != got->get_string())
      issues.push_back("receipt identity must exactly copy request field: " + std::string(key));
  }
  // Stays empty when the decision is missing or misspelt. Neither of the two consistency checks at
  // the end then applies, so "Accepted" is reported once, as a bad decision, and not also as a
  // contradiction.
  std::string_view decision;
  if (const json::value* d = receipt.if_contains("decision");
      d && d->is_string() && (d->get_string() == "accepted" || d->get_string() == "rejected"))
    decision = d->get_string();
  else
    issues.emplace_back("decision must be accepted or rejected");

  bool missing = false;
  const json::array& evidence = array_or_empty(packet, "evidence_refs", missing);
  if (missing) issues.emplace_back("review request evidence_refs are missing");
  const json::array& wanted = array_or_empty(packet, "acceptance_criteria", missing);
  if (missing) issues.emplace_back("review request acceptance_criteria are missing");
  const json::array& criteria = array_or_empty(receipt, "criteria", missing);
  if (missing) issues.emplace_back("criteria must be an array");
  // A different count is reported once, and the loop then compares only the positions both lists
  // have. With three entries against two wanted, the third is not examined.
  if (criteria.size() != wanted.size()) issues.emplace_back("criteria must match request count and order");

  // Starts false for an empty list, so an accepted decision without any criteria is an issue,
  // while a rejected one is consistent.
  bool all_satisfied = !criteria.empty();
  for (std::size_t i = 0; i < std::min(criteria.size(), wanted.size()); ++i) {
    if (!criteria[i].is_object()) {
      issues.emplace_back("criterion review must be an object");
      all_satisfied = false;
      continue;
    }
    const json::object& entry = criteria[i].get_object();
    const json::value* criterion = entry.if_contains("criterion");
    // Compared by position, so two entries in swapped order give two issues even if each text is
    // correct.
    if (!criterion || !json_equal(*criterion, wanted[i]))
      issues.emplace_back("criterion text and order must exactly match the request");
    const json::value* satisfied_value = entry.if_contains("satisfied");
    if (!satisfied_value || !satisfied_value->is_bool())
      issues.emplace_back("criterion satisfied must be a boolean");
    // Anything but a real boolean true counts as unsatisfied. The string "true" therefore brings
    // two issues under an accepted decision: the wrong type here and the unsatisfied criterion at
    // the end.
    const bool satisfied = satisfied_value && satisfied_value->is_bool() && satisfied_value->get_bool();
    if (!satisfied) all_satisfied = false;
    if (const json::value* refs = entry.if_contains("evidence_refs"); refs && refs->is_array()) {
      // An unsatisfied criterion may have an empty evidence_refs array, but the array itself is
      // required either way. References that are given must be in the packet whether or not the
      // criterion is satisfied, and each unknown one adds an issue.
      if (satisfied && refs->get_array().empty())
        issues.emplace_back("satisfied criterion requires evidence_refs");
      for (const json::value& ref : refs->get_array())
        if (!in_list(evidence, ref))
          issues.emplace_back("criterion evidence_ref must exactly match a request evidence_ref");
    } else {
      issues.emplace_back("criterion evidence_refs must be an array");
    }
    const json::value* note = entry.if_contains("note");
    if (!note || !note->is_string() || is_blank(note->get_string()))
      issues.emplace_back("criterion note is required");
  }
  // The decision must agree with the entries in both directions: accepted needs all of them
  // satisfied, rejected needs at least one that is not.
  if (decision == "accepted" && !all_satisfied)
    issues.emplace_back("accepted decision requires every criterion satisfied");
  if (decision == "rejected" && all_satisfied)
    issues.emplace_back("rejected decision requires an unsatisfied criterion");
  return issues;
}

// The receipt shape described here is what review_receipt_issues enforces, so the two must change
// together. Rules about judgement, such as not accepting a summary alone, are not checked by that
// function and rest on the reviewer. The packet comes last, after the trial number and any issues.
std::string review_prompt(const json::value& packet, int trial, const Issues& previous) {
  std::string text =
      "You are an independent Rivulon acceptance reviewer in an isolated task capsule. You did not execute "
      "this work and cannot access the parent suite workspace.\n"
      "Review the immutable request below and inspect the exact evidence files it names. Decide every "
      "criterion in the original order. A satisfied criterion requires evidence_refs copied exactly from the "
      "request's evidence_refs array; JSON pointers or undeclared paths are prohibited. Never accept an "
      "agent "
      "or executor summary alone. A verified product attestation plus product-native per-case "
      "execution_transcript, scenario_execution, or scenario_results with resolved inputs, actual outputs, "
      "hazard/recovery scripts, and state history is direct product evidence, not a summary assertion. "
      "Reject "
      "missing negative cases, unsupported claims, and any physical-readiness overclaim. Preserve "
      "limitations "
      "and dissent. You may not grant authority or change criteria.\n"
      "The product attestation has already been checked by Rivulon against executor_output_digest. The "
      "request "
      "output_digest separately binds Rivulon's immutable evidence snapshots. Follow digest_lineage: these "
      "stage digests are not expected to be equal because their artifact identities differ.\n"
      "Write exactly one JSON object at receipt_artifact with only this contract shape: "
      "contract_id=rivulon.acceptance-review.v1; review_id, run_id, work_item_id, declaration_id, result_id, "
      "attempt_id, output_digest, reviewer_id, review_authority_id, receipt_artifact, and recorded_at copied "
      "exactly from the request; decision equal to accepted or rejected; criteria an array in the exact "
      "request "
      "order with objects containing criterion, satisfied, evidence_refs, and non-empty note. An accepted "
      "decision requires every criterion satisfied. A rejected decision requires at least one unsatisfied "
      "criterion. Do not use accepted, rationale, limitations, or JSON-pointer evidence fields as "
      "substitutes. "
      "This is bounded review trial ";
  text += std::to_string(trial) + ".";
  if (!previous.empty())
    text +=
        "\nThe previous receipt was rejected locally for these contract issues; correct them without "
        "weakening the criteria:\n- " +
        joined(previous, "\n- ");
  text += "\n```json\n" + json::write_pretty(packet) + "\n```";
  return text;
}

// Settles the packet, its paths and its evidence list before any agent starts, then runs trials
// until one receipt has no issues, and publishes that receipt. Bad input ends the command through
// fail, while a bad receipt costs one trial.
platform::Task<void> review(argument::Args args) {
  namespace fsx = trelmont::fsx;
  const std::string workspace = workspace_option(args);
  const std::string packet_ref = require_ref(required_option(args, "--review-packet"), "review packet");
  const std::string model = required_option(args, "--model");

  json::value packet_value =
      co_await read_json(co_await workspace_path(workspace, packet_ref, "review packet"));
  const json::object& packet = object(packet_value, "review packet");
  const std::string receipt_ref = require_ref(string_field(packet, "receipt_artifact"), "receipt artifact");
  const std::string attempt_id = string_field(packet, "attempt_id");
  const std::string run_id = string_field(packet, "run_id");
  // The run and attempt ids become single folder names below root, so both must pass
  // require_segment before the path is put together.
  const std::string run = require_segment(run_id, "run_id");
  const std::string attempt = require_segment(attempt_id, "attempt_id");
  const std::string root = workspace + "/.ostrane/products/tarnwick/reviews/" + run + "/" + attempt;
  // These segments spell the same folder as root, so a change to one must be made to the other.
  co_await walk_product_folder(workspace, {"reviews", run, attempt});

  std::vector<std::string> evidence;
  const json::value* refs = packet.if_contains("evidence_refs");
  if (!refs || !refs->is_array()) fail("Tarnwick reviewer requires evidence_refs");
  for (const json::value& e : refs->get_array()) {
    if (!e.is_string()) fail("Tarnwick reviewer requires string evidence refs");
    evidence.push_back(require_ref(std::string(e.get_string()), "review evidence"));
  }
  const json::value* attestation = packet.if_contains("product_attestation_ref");
  if (!attestation || !attestation->is_string())
    fail("Tarnwick reviewer requires product attestation evidence");
  // The attestation goes through the same existence check and copying as the listed evidence. If
  // evidence_refs already names it, it is copied twice, which copy_read_only allows for.
  evidence.push_back(require_ref(std::string(attestation->get_string()), "product attestation"));

  Issues issues;
  // Holds the path of the receipt that passed. Empty means none yet, which both keeps the loop
  // going and marks failure after it.
  std::string accepted;
  for (int trial = 1; trial <= kReviewTrials && accepted.empty(); ++trial) {
    const std::string n = std::to_string(trial);
    // Each trial has its own folder, so trial 2 does not write over the draft of trial 1. What it
    // learns of that draft comes through the issues in its prompt.
    const std::string capsule = root + "/capsules/trial-" + n;
    co_await walk_product_folder(workspace, {"reviews", run, attempt, "capsules", "trial-" + n});
    for (const std::string& ref : evidence) {
      // Missing evidence ends the whole review instead of using up a trial, since another reviewer
      // run could not supply it.
      if (!co_await fsx::exists(workspace + "/" + ref)) fail("Tarnwick reviewer evidence is missing: " + ref);
      std::string source = co_await workspace_path(workspace, ref, "review evidence");
      co_await copy_read_only(std::move(source), capsule + "/" + ref);
    }
    co_await write_json(capsule + "/review-packet.json", packet_value);
    // The issues passed here are still those of the previous trial, and none on the first. The
    // .jsonl file lies beside the capsules folder, not inside the capsule.
    co_await execute_agent(capsule, model, review_prompt(packet_value, trial, issues),
                           root + "/trial-" + n + ".jsonl", false);

    const std::string receipt_path = capsule + "/" + receipt_ref;
    // The reviewer controls the capsule: a receipt that is a link leading out of it is no receipt, so no file
    // outside the capsule is ever read or published.
    if (!co_await fsx::exists(receipt_path) || !co_await fsx::stays_within(capsule, receipt_path)) {
      // Assigned, not appended, so the next prompt speaks only of the latest draft.
      issues = {"declared review receipt is missing"};
      continue;
    }
    std::optional<json::value> receipt;
    try {  // caught by hand: only a platform::Error is passed over
      receipt = co_await read_json(receipt_path);
    } catch (const platform::Error&) {
      // A cancellation must leave the loop; if it were taken for a bad receipt, a cancelled review
      // would start another agent.
      if (platform::is_cancellation(std::current_exception())) throw;
      receipt.reset();
    }
    if (!receipt) {
      issues = {"declared review receipt is not valid JSON"};
      continue;
    }
    issues = review_receipt_issues(packet_value, *receipt);
    if (issues.empty()) accepted = receipt_path;
  }
  // The message carries the last trial's issues only, parted by "; " to stay on one line.
  if (accepted.empty())
    fail("Tarnwick independent reviewer exhausted bounded trials: " + joined(issues, "; "));

  // The receipt's own text is published, not the parsed value written out again, so formatting and
  // additional fields are kept.
  std::string text = co_await fsx::read_record_file(accepted, fsx::bounds::kDossierFileBytes);
  std::string target = co_await workspace_path(workspace, receipt_ref, "receipt artifact");
  co_await fsx::make_home_aware_directory(trelmont::pathx::dirname(target));
  co_await fsx::write_bytes_no_follow(std::move(target), std::move(text), 0644);
}

}  // namespace cmd::main::flow_adapter
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
