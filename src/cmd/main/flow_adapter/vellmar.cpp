// Checks of a Vellmar deliberation draft: one civic round with criteria, contributions, assessments,
// critiques, rankings, a review and deliveries.
#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

namespace {

// An absent key, a value of another type and an empty array all give nullptr, so callers need one
// test for the three. The pointer refers into the given object and is valid only as long as that
// object lives unchanged.
const json::array* non_empty_array(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() && !v->get_array().empty() ? &v->get_array() : nullptr;
}

// Gives no value for an absent, non-string or blank id. Callers then leave the record out of the
// pair check without adding an issue. The text is returned untrimmed, so " k1" and "k1" are
// different ids.
std::optional<std::string> identifier(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_string() && !is_blank(v->get_string())) return std::string(v->get_string());
  return std::nullopt;
}

void missing(Issues& issues, const json::object& o, const std::vector<std::string>& keys,
             const std::string& prefix) {
  // The result of has_fields is used as the list of keys that are absent, in spite of its name.
  for (const auto& key : has_fields(o, keys)) issues.push_back(prefix + key);
}

// Each element of a non-empty array checked for its keys; else the "requires" issue.
void records(Issues& issues, const json::object& round, std::string_view key, const std::string& what,
             const std::vector<std::string>& keys) {
  const json::array* list = non_empty_array(round, key);
  if (!list) {
    issues.push_back("Vellmar civic_round requires " + std::string(key));
    // Without a list there are no elements to check, so this one issue stands for the whole
    // section.
    return;
  }
  // Goes on after a bad element, so one call reports the faults of all of them.
  for (const json::value& e : *list) {
    if (!e.is_object())
      issues.push_back("Vellmar " + what + " must be an object");
    else
      missing(issues, e.get_object(), keys, "Vellmar " + what + " is missing field: ");
  }
}

// Compares exactly, with case and blanks significant: "Accepted" does not match "accepted".
bool string_is(const json::object& o, std::string_view key, std::string_view expected) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() && v->get_string() == expected;
}

}  // namespace

Issues vellmar_round_issues(const json::object& draft) {
  const json::value* round_value = draft.if_contains("civic_round");
  // The only early return. Every later check needs the round object, and from there on issues are
  // gathered to the end.
  if (!round_value || !round_value->is_object()) return {"Vellmar civic_round must be an object"};
  const json::object& round = round_value->get_object();
  Issues issues;
  // Tests presence only; the sections below test content. An absent list is therefore reported
  // twice, once here and once as required. An empty round gives 15 issues here, 1 for the contract
  // id and 10 from the sections, 26 in all.
  missing(issues, round,
          {"contract_id", "round_id", "commission_id", "question", "commissioned_agenda_ids",
           "comparison_criteria", "comparison_assessments", "unresolved_assumptions", "contributions",
           "critiques", "rankings", "review", "deliveries", "requested_authority", "recorded_at"},
          "Vellmar civic_round is missing field: ");
  if (!string_is(round, "contract_id", "vellmar.autonomous-civic-round.v1"))
    issues.emplace_back("Vellmar civic_round contract_id must be vellmar.autonomous-civic-round.v1");

  // Collected here for the pair check further down, so this section has to run before the
  // assessments. A repeated id is kept and would repeat its pair issues.
  std::vector<std::string> criteria;
  if (const json::array* list = non_empty_array(round, "comparison_criteria")) {
    for (const json::value& e : *list) {
      if (!e.is_object()) {
        issues.emplace_back("Vellmar comparison criterion must be an object");
        continue;
      }
      missing(issues, e.get_object(), {"criterion_id", "name", "definition"},
              "Vellmar comparison criterion is missing field: ");
      if (auto id = identifier(e.get_object(), "criterion_id")) criteria.push_back(*id);
    }
  } else {
    issues.emplace_back("Vellmar civic_round requires comparison_criteria");
  }

  // True only when the list is non-empty and each element is a non-blank string. One blank entry
  // spoils the list, but the issue is added once.
  bool assumptions = false;
  if (const json::array* list = non_empty_array(round, "unresolved_assumptions")) {
    assumptions = true;
    for (const json::value& e : *list)
      if (!e.is_string() || is_blank(e.get_string())) assumptions = false;
  }
  if (!assumptions) issues.emplace_back("Vellmar civic_round requires unresolved_assumptions");

  std::vector<std::string> contributions;
  const json::value* contribution_list = round.if_contains("contributions");
  // Counts elements of any type, so [1,2] gets in here and is then reported element by element,
  // along with both origin issues.
  if (contribution_list && contribution_list->is_array() && contribution_list->get_array().size() >= 2) {
    bool emergent = false, dissenting = false;
    for (const json::value& e : contribution_list->get_array()) {
      if (!e.is_object()) {
        issues.emplace_back("Vellmar contribution must be an object");
        continue;
      }
      const json::object& c = e.get_object();
      missing(
          issues, c,
          {"contribution_id", "participant_id", "source_book_id", "origin", "summary", "evidence_refs",
           "alternatives", "blockers", "implementation_criteria", "claim_ceiling", "supports", "proposal"},
          "Vellmar contribution is missing field: ");
      emergent = emergent || string_is(c, "origin", "emergent");
      dissenting = dissenting || string_is(c, "origin", "dissenting");
      if (auto id = identifier(c, "contribution_id")) contributions.push_back(*id);
    }
    if (!emergent) issues.emplace_back("Vellmar civic_round requires an emergent contribution");
    if (!dissenting) issues.emplace_back("Vellmar civic_round requires a dissenting contribution");
  } else {
    // The origin issues are added without looking at the entries, so a lone emergent contribution
    // still gets all three. The id list stays empty, which turns off the pair check.
    issues.emplace_back("Vellmar civic_round requires at least two contributions");
    issues.emplace_back("Vellmar civic_round requires an emergent contribution");
    issues.emplace_back("Vellmar civic_round requires a dissenting contribution");
  }

  if (const json::array* list = non_empty_array(round, "comparison_assessments")) {
    for (const json::value& e : *list) {
      if (!e.is_object())
        issues.emplace_back("Vellmar comparison assessment must be an object");
      else
        missing(issues, e.get_object(),
                {"contribution_id", "criterion_id", "rating", "rationale", "evidence_refs"},
                "Vellmar comparison assessment is missing field: ");
    }
    // Each contribution needs an assessment for each criterion. With c1, c2 and k1, k2 that is
    // four pairs; if the record for c1 and k2 is absent, the issue ends in "c1/k2".
    for (const auto& contribution : contributions) {
      for (const auto& criterion : criteria) {
        bool covered = false;
        // A record covers its pair by the two ids alone, even if it lacks a rating and was
        // reported for that above.
        for (const json::value& e : *list)
          if (e.is_object() && string_is(e.get_object(), "contribution_id", contribution) &&
              string_is(e.get_object(), "criterion_id", criterion))
            covered = true;
        if (!covered)
          issues.push_back("Vellmar comparison assessment is missing pair: " + contribution + "/" +
                           criterion);
      }
    }
  } else {
    issues.emplace_back("Vellmar civic_round requires comparison_assessments");
  }

  records(issues, round, "critiques", "critique",
          {"critique_id", "participant_id", "target_contribution_id", "concern", "evidence_refs", "severity",
           "resolved"});
  records(issues, round, "rankings", "ranking", {"voter_id", "ordered_contribution_ids", "rationale"});

  const json::value* review = round.if_contains("review");
  if (review && review->is_object()) {
    missing(issues, review->get_object(), {"reviewer_id", "decision", "evidence_refs", "note"},
            "Vellmar review is missing field: ");
    // An absent decision fails both comparisons, so it yields this issue in addition to the one
    // for the absent field.
    if (!string_is(review->get_object(), "decision", "accepted") &&
        !string_is(review->get_object(), "decision", "rejected"))
      issues.emplace_back("Vellmar review decision must be accepted or rejected");
  } else {
    issues.emplace_back("Vellmar civic_round requires review");
  }

  // Kept after the review so that issues follow the order of the sections; the tests compare the
  // lists in order.
  records(issues, round, "deliveries", "delivery",
          {"participant_id", "received", "returned_home", "receipt_ref"});
  return issues;
}

}  // namespace cmd::main::flow_adapter
