// The acceptance-review receipt checks against their packet, and the reviewer prompt.
#include <gtest/gtest.h>

#include <functional>

#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {
namespace {

// The packet each case starts from. The spaces in run_id are deliberate, as they show that
// identity fields are compared without trimming, and the second criterion is an object to show
// that criteria need not be strings.
json::value packet() {
  return json::parse(R"({"review_id":"rev-1","run_id":" r1 ","work_item_id":"wi","declaration_id":"d",
    "result_id":"res","attempt_id":"a1","output_digest":"sha256:00","reviewer_id":"rv","review_authority_id":"ra",
    "receipt_artifact":"reviews/receipt.json","recorded_at":"2026-01-02",
    "evidence_refs":["out/final.json","att/attestation.json"],
    "acceptance_criteria":["sums are exact",{"id":2,"text":"no overclaim"}]})");
}

// Must pass against packet() unchanged, because each case makes an edit and expects only the
// issues that edit causes. It also holds differences that have to be tolerated: a rationale field
// the check does not look at, and a second criterion with its keys in the other order and 2.0 for
// 2.
json::value receipt() {
  return json::parse(R"({"contract_id":"rivulon.acceptance-review.v1","review_id":"rev-1","run_id":" r1 ",
    "work_item_id":"wi","declaration_id":"d","result_id":"res","attempt_id":"a1","output_digest":"sha256:00",
    "reviewer_id":"rv","review_authority_id":"ra","receipt_artifact":"reviews/receipt.json",
    "recorded_at":"2026-01-02","decision":"accepted","rationale":"extra",
    "criteria":[{"criterion":"sums are exact","satisfied":true,"evidence_refs":["out/final.json"],"note":"ok"},
                {"criterion":{"text":"no overclaim","id":2.0},"satisfied":true,
                 "evidence_refs":["att/attestation.json","out/final.json"],"note":"seen"}]})");
}

TEST(ReviewReceipt, IssuesAgainstThePacket) {
  using Edit = std::function<void(json::object & packet, json::object & receipt)>;
  // Returns a reference into the receipt, so an assignment through it changes the receipt under
  // test and not a copy.
  auto entry = [](json::object& r, std::size_t i) -> json::object& {
    return r["criteria"].get_array()[i].get_object();
  };
  // One edit to fresh fixtures and the complete list of issues it must produce, in order.
  struct Case {
    Edit edit;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {[](json::object&, json::object&) {}, {}},
      {[](json::object&, json::object& r) { r["contract_id"] = "rivulon.acceptance-review.v2"; },
       {"contract_id must be rivulon.acceptance-review.v1"}},
      {[](json::object&, json::object& r) {
         // The fields are damaged in the opposite order to the expected messages. run_id is still
         // reported before recorded_at, because the messages follow kIdentityFields.
         r.erase("recorded_at");
         r["run_id"] = "r1";
       },
       {"receipt identity must exactly copy request field: run_id",
        "receipt identity must exactly copy request field: recorded_at"}},
      {[](json::object& p, json::object&) { p.erase("review_id"); },
       {"receipt identity must exactly copy request field: review_id"}},
      {[](json::object&, json::object& r) { r["decision"] = "Accepted"; },
       {"decision must be accepted or rejected"}},
      {[](json::object&, json::object& r) { r["decision"] = "rejected"; },
       {"rejected decision requires an unsatisfied criterion"}},
      {[&](json::object&, json::object& r) { entry(r, 1)["satisfied"] = "true"; },
       {"criterion satisfied must be a boolean", "accepted decision requires every criterion satisfied"}},
      {[&](json::object&, json::object& r) {
         // Two unknown references give the same message twice: one has a leading slash the
         // packet's entry lacks, the other is not listed at all. Repeated issues are not merged.
         entry(r, 0)["evidence_refs"] = json::array{"/out/final.json", "x"};
       },
       {"criterion evidence_ref must exactly match a request evidence_ref",
        "criterion evidence_ref must exactly match a request evidence_ref"}},
      {[&](json::object&, json::object& r) { entry(r, 0)["evidence_refs"] = json::array{}; },
       {"satisfied criterion requires evidence_refs"}},
      {[&](json::object&, json::object& r) { entry(r, 0).erase("evidence_refs"); },
       {"criterion evidence_refs must be an array"}},
      {[&](json::object&, json::object& r) { entry(r, 1)["note"] = " \n "; }, {"criterion note is required"}},
      {[&](json::object&, json::object& r) { entry(r, 0)["criterion"] = "Sums are exact"; },
       {"criterion text and order must exactly match the request"}},
      {[&](json::object&, json::object& r) { r["criteria"].get_array()[1] = "x"; },
       {"criterion review must be an object", "accepted decision requires every criterion satisfied"}},
      {[&](json::object&, json::object& r) { r["criteria"].get_array().push_back(7); },
       {"criteria must match request count and order"}},
      {[&](json::object&, json::object& r) { r["criteria"] = "all"; },
       {"criteria must be an array", "criteria must match request count and order",
        "accepted decision requires every criterion satisfied"}},
      {[&](json::object& p, json::object& r) {
         // Both packet lists are unusable here, one absent and one a string instead of an array.
         // The receipt is changed to an empty criteria array and a rejected decision so that
         // nothing else is reported: the counts agree at 0 and 0, and a rejection without
         // satisfied criteria is consistent.
         p.erase("acceptance_criteria");
         p["evidence_refs"] = "out/final.json";
         r["criteria"] = json::array{};
         r["decision"] = "rejected";
       },
       {"review request evidence_refs are missing", "review request acceptance_criteria are missing"}},
      {[&](json::object& p, json::object& r) {
         // With no criteria on either side the counts match and the loop does not run, yet the
         // fixture's accepted decision fails, since an empty list does not count as all satisfied.
         p["acceptance_criteria"] = json::array{};
         r["criteria"] = json::array{};
       },
       {"accepted decision requires every criterion satisfied"}},
      {[&](json::object& p, json::object& r) {
         // The same empty lists with a rejected decision give no issues, which pins the other side
         // of that rule.
         p["acceptance_criteria"] = json::array{};
         r["criteria"] = json::array{};
         r["decision"] = "rejected";
       },
       {}},
  };
  for (const auto& c : cases) {
    // Both values are built anew for each case, so an edit cannot leak into the next one.
    json::value p = packet();
    json::value r = receipt();
    c.edit(p.get_object(), r.get_object());
    // Compares whole lists, so an additional, missing or reordered issue fails the case. The
    // edited receipt is printed on failure, as the cases have no names.
    EXPECT_EQ(review_receipt_issues(p, r), c.issues) << json::write(r);
  }
  // Both arguments are wrong here, and only the packet is reported because it is tested first.
  EXPECT_EQ(review_receipt_issues(json::array{}, json::array{}), Issues{"review packet must be an object"});
  // nullptr becomes a JSON null, which stands for a receipt that parses but is not an object.
  EXPECT_EQ(review_receipt_issues(packet(), nullptr), Issues{"review receipt must be an object"});
}

// Pins the reviewer prompt word for word, so a change to the text in review_prompt has to be
// repeated here. Only the joined text counts; the literals may be split at other places than in
// the function.
TEST(ReviewPrompt, Golden) {
  // Far from a complete packet, which is enough because review_prompt prints what it gets without
  // checking it. The empty array n pins how an empty list is written.
  json::value p = json::parse(R"({"receipt_artifact":"reviews/r.json","evidence_refs":["a/b.json"],"n":[]})");
  // Everything up to the trial number, which is the part both expectations share.
  const std::string head =
      "You are an independent Rivulon acceptance reviewer in an isolated task capsule. You did not execute "
      "this "
      "work and cannot access the parent suite workspace.\n"
      "Review the immutable request below and inspect the exact evidence files it names. Decide every "
      "criterion "
      "in the original order. A satisfied criterion requires evidence_refs copied exactly from the request's "
      "evidence_refs array; JSON pointers or undeclared paths are prohibited. Never accept an agent or "
      "executor "
      "summary alone. A verified product attestation plus product-native per-case execution_transcript, "
      "scenario_execution, or scenario_results with resolved inputs, actual outputs, hazard/recovery "
      "scripts, "
      "and state history is direct product evidence, not a summary assertion. Reject missing negative cases, "
      "unsupported claims, and any physical-readiness overclaim. Preserve limitations and dissent. You may "
      "not "
      "grant authority or change criteria.\n"
      "The product attestation has already been checked by Rivulon against executor_output_digest. The "
      "request "
      "output_digest separately binds Rivulon's immutable evidence snapshots. Follow digest_lineage: these "
      "stage "
      "digests are not expected to be equal because their artifact identities differ.\n"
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
  // The packet as write_pretty prints it: two spaces per level, members in the order they were
  // parsed, and the empty array kept on one line.
  const std::string fence =
      "\n```json\n{\n  \"receipt_artifact\": \"reviews/r.json\",\n  \"evidence_refs\": [\n    \"a/b.json\"\n "
      " ],\n"
      "  \"n\": []\n}\n```";
  // Without issues the fence follows the trial number and its full stop directly, with no heading
  // for an empty list.
  EXPECT_EQ(review_prompt(p, 1, {}), head + "1." + fence);
  // With two issues the list stands between the trial number and the fence. The first bullet comes
  // from the lead-in and the second from the separator, and the line break after the last belongs
  // to the fence.
  EXPECT_EQ(
      review_prompt(p, 3, {"declared review receipt is missing", "criterion note is required"}),
      head +
          "3.\nThe previous receipt was rejected locally for these contract issues; correct them without "
          "weakening the criteria:\n- declared review receipt is missing\n- criterion note is required" +
          fence);
}

}  // namespace
}  // namespace cmd::main::flow_adapter
