// Checks of a Pagrel outcome-audit draft against the request's acceptance criteria.
#include <algorithm>
#include <array>

#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

namespace {

// Same JSON type and value; numbers by numeric value whatever their stored kind.
bool same_value(const json::value& a, const json::value& b) {
  // Numbers are handled before the kinds are compared, since 1 and 1.0 may be stored as different
  // kinds. Numbers of the same kind are compared directly, which keeps large integers such as
  // 9007199254740992 and 9007199254740993 apart; as doubles they would be equal.
  if (json::is_number(a) && json::is_number(b)) {
    if (a.kind() == b.kind()) return a == b;
    return json::as_double(a) == json::as_double(b);
  }
  // From here on both values have the same kind, so the type of a also holds for b in the branches
  // below.
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    // With equal sizes, finding each key of x in y proves that the key sets match. Member order
    // plays no part.
    if (x.size() != y.size()) return false;
    for (const auto& [key, value] : x) {
      const json::value* other = y.if_contains(key);
      if (!other || !same_value(value, *other)) return false;
    }
    return true;
  }
  // Strings, booleans and null are left for the plain comparison.
  return a == b;
}

bool non_blank_string(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() && !is_blank(v->get_string());
}

// The value has to be a string and match one entry exactly; an absent member, an array or a
// different case gives false.
bool one_of(const json::object& o, std::string_view key, std::initializer_list<std::string_view> allowed) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return false;
  return std::find(allowed.begin(), allowed.end(), std::string_view(v->get_string())) != allowed.end();
}

}  // namespace

Issues pagrel_audit_issues(const json::object& request, const json::object& draft) {
  Issues issues;
  // Gives criteria something to refer to when the request has no array of them, so the code below
  // needs no null test; any decision is then one too many.
  static const json::array kNone;
  const json::value* criteria_value = request.if_contains("acceptance_criteria");
  const json::array& criteria =
      criteria_value && criteria_value->is_array() ? criteria_value->get_array() : kNone;

  if (const json::value* decisions = draft.if_contains("criterion_decisions");
      decisions && decisions->is_array()) {
    const json::array& list = decisions->get_array();
    // The count and the comparison by position below work together: equal length and a match at
    // each index mean one decision per criterion.
    if (list.size() != criteria.size())
      issues.emplace_back("Pagrel audit must decide every criterion exactly once");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) {
        issues.emplace_back("Pagrel criterion decision must be an object");
        continue;
      }
      const json::object& d = list[i].get_object();
      // Decisions beyond the last criterion have nothing to be compared with; the count issue
      // already covers them, and their other fields are still checked.
      if (i < criteria.size()) {
        const json::value* criterion = d.if_contains("criterion");
        // For criteria ["a", "b"], decisions given as b, a raise this issue twice, once for each
        // position.
        if (!criterion || !same_value(*criterion, criteria[i]))
          issues.emplace_back("Pagrel audit criteria must preserve immutable order");
      }
      if (!one_of(d, "decision", {"accepted", "blocked", "rejected"}))
        issues.emplace_back("Pagrel audit decision must be accepted, blocked, or rejected");
      const json::value* refs = d.if_contains("evidence_refs");
      // An empty evidence_refs array counts as no evidence, so the decision then needs a blocker.
      bool has_refs = refs && refs->is_array() && !refs->get_array().empty();
      if (!has_refs && !non_blank_string(d, "blocker"))
        issues.emplace_back("Pagrel audit decisions require evidence_refs or an explicit blocker");
      // The array is required even when a blocker is given, but all_of is true for an empty one.
      // So [] with a blocker passes both checks, while a blocker without evidence_refs raises the
      // issue below.
      bool strings =
          refs && refs->is_array() &&
          std::all_of(refs->get_array().begin(), refs->get_array().end(),
                      [](const json::value& r) { return r.is_string() && !is_blank(r.get_string()); });
      if (!strings) issues.emplace_back("Pagrel audit evidence_refs must contain strings");
      if (!non_blank_string(d, "rationale"))
        issues.emplace_back("Pagrel audit decisions require a non-empty rationale");
    }
  }

  if (const json::value* gaps = draft.if_contains("open_gaps"); gaps && gaps->is_array()) {
    for (const json::value& g : gaps->get_array()) {
      if (!g.is_object()) {
        issues.emplace_back("Pagrel open gap must be an object");
        continue;
      }
      if (!one_of(g.get_object(), "kind", {"information-gap", "cognition-gap", "execution-gap"}))
        issues.emplace_back(
            "Pagrel open gaps require exact kind information-gap, cognition-gap, or execution-gap");
      // One issue covers either field missing or both.
      if (!non_blank_string(g.get_object(), "question") ||
          !non_blank_string(g.get_object(), "resolution_criteria"))
        issues.emplace_back("Pagrel open gaps require string question and resolution_criteria");
    }
  }

  // one_of accepts only a string, so a list of ceilings is refused even if each entry is an
  // allowed name.
  if (!one_of(draft, "claim_ceiling",
              {"observation", "research-evidence", "accepted-knowledge", "digital-artifact",
               "simulation-evidence", "scenario-qualified"}))
    issues.emplace_back(
        "Pagrel claim_ceiling must be exactly one scalar string: observation, research-evidence, "
        "accepted-knowledge, digital-artifact, simulation-evidence, or scenario-qualified");
  if (!non_blank_string(draft, "final_claim"))
    issues.emplace_back("Pagrel final_claim must be a non-empty string");
  // Only a non-blank string is asked for; the format of the time is not checked.
  if (!non_blank_string(draft, "recorded_at"))
    issues.emplace_back("Pagrel recorded_at must be a non-empty string");
  return issues;
}

}  // namespace cmd::main::flow_adapter
