// Dossier reading with its decode errors, the content rules and the receipt's JSON form.
#include "evidence/evidence.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace evidence {
namespace {

// A dossier that passes the content rules: two sources, one of them primary, meet the minimums of
// 2 and 1, and the claim cites both. The empty confidence is deliberate in effect, as no rule
// looks at it.
json::value good() {
  return json::parse(R"({
    "contract_id": "ostrane.evidence-dossier.v1", "task_id": "t-1", "question": "Why?",
    "policy": {"minimum_sources": 2, "minimum_primary_sources": 1, "minimum_evidence_per_claim": 1,
               "require_open_questions": true},
    "sources": [
      {"source_id": "s1", "locator": "https://a.example", "authority_class": "primary",
       "retrieved_at": "2026-01-01", "artifact_ref": "sources/s1.txt"},
      {"source_id": "s2", "locator": "book", "authority_class": "secondary",
       "retrieved_at": "2026-01-02", "artifact_ref": "sources/s2.txt"}],
    "claims": [{"claim_id": "c1", "statement": "Because.", "source_ids": ["s1", "s2"], "confidence": ""}],
    "open_questions": ["what next"],
    "output_artifacts": ["report.md"]})");
}

// `good()` after `edit`.
json::value edited(const std::function<void(json::object&)>& edit) {
  // Parsed anew for each call, so one case's edit cannot reach another.
  json::value v = good();
  edit(v.get_object());
  return v;
}

// Gives the error text, or an empty string when the dossier decodes, so a case that unexpectedly
// succeeds shows up as a mismatch with its expected message.
std::string decode_error(const json::value& v) {
  try {
    EvidenceDossier::from_json(v);
  } catch (const json::DecodeError& e) {
    return e.decode_text();
  }
  return "";
}

// Pins the exact path and wording of decode errors, and which error wins when a dossier has
// several. The path names the value at fault, or the enclosing object when a field is missing.
TEST(EvidenceDossier, DecodeErrors) {
  struct Case {
    json::value dossier;
    std::string error;
  };
  const Case cases[] = {
      {json::array{}, "JsonDecodeError((, Expected object to deserialize EvidenceDossier))"},
      {edited([](json::object& d) {
         // Two fields are gone, and the one listed first in JSONX_MISSING_ORDER is named, here
         // task_id ahead of claims.
         d.erase("task_id");
         d.erase("claims");
       }),
       "JsonDecodeError((, Missing field task_id))"},
      {edited([](json::object& d) {
         d.erase("contract_id");
         d.erase("claims");
       }),
       "JsonDecodeError((, Missing field contract_id))"},
      {edited([](json::object& d) {
         // A present field of the wrong type is reported in preference to a missing one, even
         // though task_id leads the missing order.
         d["contract_id"] = 1;
         d.erase("task_id");
       }),
       "JsonDecodeError((/contract_id, String::from_json: expected string))"},
      {edited([](json::object& d) { d["question"] = nullptr; }),
       "JsonDecodeError((/question, String::from_json: expected string))"},
      {edited([](json::object& d) { d["policy"].get_object()["minimum_sources"] = 3000000000.0; }),
       "JsonDecodeError((/policy/minimum_sources, Int::from_json: overflow))"},
      {edited([](json::object& d) { d["policy"].get_object()["minimum_sources"] = "2"; }),
       "JsonDecodeError((/policy/minimum_sources, Int::from_json: expected number))"},
      {edited([](json::object& d) { d["policy"].get_object()["require_open_questions"] = 1; }),
       "JsonDecodeError((/policy/require_open_questions, Bool::from_json: expected boolean))"},
      {edited([](json::object& d) { d["policy"].get_object().erase("minimum_sources"); }),
       "JsonDecodeError((/policy, Missing field minimum_sources))"},
      {edited([](json::object& d) { d["sources"] = json::object{}; }),
       "JsonDecodeError((/sources, Array::from_json: expected array))"},
      {edited([](json::object& d) { d["sources"].get_array()[1] = "s2"; }),
       "JsonDecodeError((/sources/1, Expected object to deserialize EvidenceSource))"},
      {edited([](json::object& d) {
         // Both missing fields belong to the first source, so the path stops at /sources/0 and the
         // message names retrieved_at.
         json::object& s = d["sources"].get_array()[0].get_object();
         s.erase("artifact_ref");
         s.erase("retrieved_at");
       }),
       "JsonDecodeError((/sources/0, Missing field retrieved_at))"},
      {edited([](json::object& d) {
         // Two complete claims come first, so the error must carry index 2. Of the three fields
         // the last claim lacks, statement leads the missing order.
         d["claims"] = json::array{d["claims"].get_array()[0], d["claims"].get_array()[0],
                                   json::object{{"claim_id", "c3"}}};
       }),
       "JsonDecodeError((/claims/2, Missing field statement))"},
      {edited([](json::object& d) {
         // The first id is valid and the second is a number, so the path goes down to element 1 of
         // the list.
         d["claims"].get_array()[0].get_object()["source_ids"] = json::array{"s1", 2};
       }),
       "JsonDecodeError((/claims/0/source_ids/1, String::from_json: expected string))"},
      {edited([](json::object& d) {
         // An unknown key raises no error, whatever its name or type; the one reported comes from
         // open_questions.
         d["a/b~"] = 1;
         d["open_questions"] = json::array{nullptr};
       }),
       "JsonDecodeError((/open_questions/0, String::from_json: expected string))"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.dossier), c.error) << json::write(c.dossier);

  // Fractions are truncated toward zero rather than rejected or rounded: 2.9 becomes 2.
  json::value fraction = edited([](json::object& d) { d["policy"].get_object()["minimum_sources"] = 2.9; });
  EXPECT_EQ(EvidenceDossier::from_json(fraction).policy.minimum_sources, 2);
  // Rounding down would give -1 here; truncation gives 0, which the policy rules accept.
  fraction = edited([](json::object& d) { d["policy"].get_object()["minimum_primary_sources"] = -0.5; });
  EXPECT_EQ(EvidenceDossier::from_json(fraction).policy.minimum_primary_sources, 0);
}

// Runs each edited dossier through decoding and validate_dossier, and compares the whole list of
// blockers, so an extra, missing or reordered message fails the case.
TEST(EvidenceDossier, ContentRules) {
  struct Case {
    std::function<void(json::object&)> edit;
    std::vector<std::string> blockers;
  };
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // edits would never reach the dossier.
  auto source = [](json::object& d, std::size_t i) -> json::object& {
    return d["sources"].get_array()[i].get_object();
  };
  auto claim = [](json::object& d) -> json::object& { return d["claims"].get_array()[0].get_object(); };
  const Case cases[] = {
      {[](json::object&) {}, {}},
      {[](json::object& d) { d["contract_id"] = "ostrane.evidence-dossier.v1 "; },
       {"unsupported evidence dossier contract"}},
      {[](json::object& d) { d["task_id"] = "   "; }, {"task identity and question are required"}},
      {[](json::object& d) { d["question"] = "\t\r\n"; }, {"task identity and question are required"}},
      {[](json::object& d) { d["question"] = "\u00a0"; }, {}},  // a no-break space is content
      {[](json::object& d) { d["policy"].get_object()["minimum_sources"] = 0; },
       {"evidence policy thresholds are invalid"}},
      {[](json::object& d) {
         // Two thresholds are invalid at once, yet one blocker is expected because they share a
         // check.
         d["policy"].get_object()["minimum_evidence_per_claim"] = 0;
         d["policy"].get_object()["minimum_primary_sources"] = -1;
       },
       {"evidence policy thresholds are invalid"}},
      {[](json::object& d) { d["policy"].get_object()["minimum_sources"] = 3; },
       {"source count is below policy minimum"}},
      {[&](json::object& d) { source(d, 0)["authority_class"] = "Primary"; },
       {"primary source count is below policy minimum",
        "source authority class must be primary or secondary"}},
      {[](json::object& d) {
         // Three empty lists give three blockers in the order of the checks. With no claims left,
         // the per-claim rules add nothing.
         d["claims"] = json::array{};
         d["output_artifacts"] = json::array{};
         d["open_questions"] = json::array{};
       },
       {"dossier has no claims", "dossier has no output artifacts",
        "dossier does not declare remaining information gaps"}},
      {[](json::object& d) { d["open_questions"] = json::array{""}; }, {}},
      {[&](json::object& d) {
         // The first source fails one rule and the second fails two, which gives the record
         // message twice and the class message once. The first source stays primary, so the
         // primary minimum still holds.
         source(d, 0)["locator"] = " ";
         source(d, 1)["artifact_ref"] = "";
         source(d, 1)["authority_class"] = "tertiary";
       },
       {"source records require identity, locator, retrieval time, and artifact",
        "source records require identity, locator, retrieval time, and artifact",
        "source authority class must be primary or secondary"}},
      {[&](json::object& d) {
         // Three entries satisfy the minimum of 3 although none matches a source, so no
         // "insufficient evidence" is expected. The repeated s9 is reported twice, and " s1" keeps
         // its leading space in the message.
         d["policy"].get_object()["minimum_evidence_per_claim"] = 3;
         claim(d)["source_ids"] = json::array{"s9", " s1", "s9"};
         claim(d)["statement"] = "";
       },
       {"claims require identity and statement", "claim c1 cites unknown source s9",
        "claim c1 cites unknown source  s1", "claim c1 cites unknown source s9"}},
      {[&](json::object& d) {
         // One known citation against a minimum of 2 gives only the evidence blocker.
         d["policy"].get_object()["minimum_evidence_per_claim"] = 2;
         claim(d)["source_ids"] = json::array{"s1"};
       },
       {"claim c1 has insufficient evidence"}},
  };
  for (const auto& c : cases) {
    json::value v = edited(c.edit);
    EvidenceQualityReceipt r = validate_dossier(EvidenceDossier::from_json(v));
    EXPECT_EQ(r.blockers, c.blockers) << json::write(v);
    // Acceptance must follow from the blockers alone: true for an empty list, false otherwise.
    EXPECT_EQ(r.accepted, c.blockers.empty());
  }
  // "claim c1 has insufficient evidence" comes before the unknown-source messages of the same claim.
  json::value v = edited([&](json::object& d) {
    // Two citations fall short of 5 and one of them is unknown, so both messages arise from the
    // same claim.
    d["policy"].get_object()["minimum_evidence_per_claim"] = 5;
    claim(d)["source_ids"] = json::array{"s1", "zz"};
  });
  EXPECT_EQ(
      validate_dossier(EvidenceDossier::from_json(v)).blockers,
      (std::vector<std::string>{"claim c1 has insufficient evidence", "claim c1 cites unknown source zz"}));
}

// Checks the written form key by key, and that receipt_with_blockers changes nothing but the
// blockers and accepted.
TEST(EvidenceDossier, ReceiptForm) {
  // The blank task id breaks a rule but is still copied into the receipt as it stands, without
  // trimming.
  json::value v = edited([](json::object& d) { d["task_id"] = "  "; });
  EvidenceQualityReceipt r = validate_dossier(EvidenceDossier::from_json(v));
  EXPECT_EQ(json::write(r.to_json()),
            R"({"contract_id":"ostrane.evidence-quality-receipt.v1","task_id":"  ","accepted":false,)"
            R"("source_count":2,"primary_source_count":1,"claim_count":1,)"
            R"("blockers":["task identity and question are required"],"output_artifacts":["report.md"]})");
  // Clearing the blockers turns accepted on without running the rules again, even though the task
  // id is still blank.
  EvidenceQualityReceipt cleared = receipt_with_blockers(r, {});
  EXPECT_TRUE(cleared.accepted);
  EXPECT_EQ(cleared.task_id, "  ");
  // The reverse direction: one blocker is enough to turn an accepted receipt back.
  EXPECT_FALSE(receipt_with_blockers(cleared, {"x"}).accepted);
}

TEST(EvidenceDossier, ParentEscape) {
  struct Case {
    const char* ref;
    bool escapes;
  };
  // Only a segment that is exactly ".." counts, at the start, middle or end and with either
  // separator. Names that merely contain dots, such as "..." or "b..", do not match, nor does the
  // empty segment in "a//b".
  const Case cases[] = {{"../x", true},  {"a/../b", true}, {"a\\..\\b", true}, {"a/..", true},
                        {"..", true},    {".../x", false}, {"..a/b", false},   {"./a", false},
                        {"a//b", false}, {".", false},     {"a/b..", false}};
  for (const auto& c : cases) EXPECT_EQ(has_parent_escape(c.ref), c.escapes) << c.ref;
}

}  // namespace
}  // namespace evidence
