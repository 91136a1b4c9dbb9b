// The draft dispatcher: identity, required fields and tool provenance shared by every output contract, then
// the product validator of the declared contract.
#include <array>
#include <set>

#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

// A key passes only when it holds content: absent, null, a blank string, [] and {} all fail.
// Numbers and booleans pass whatever their value, so 0 and false count as filled in, and so does
// an array whose sole element is null.
bool non_empty_field(const json::object& members, std::string_view key) {
  const json::value* v = members.if_contains(key);
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !is_blank(v->get_string());
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  return true;
}

// Returns the absent keys in the order given, so an empty result means nothing is missing. A key
// that holds null counts as present here, unlike in non_empty_field.
std::vector<std::string> has_fields(const json::object& members, const std::vector<std::string>& keys) {
  std::vector<std::string> missing;
  for (const auto& key : keys)
    if (!members.contains(key)) missing.push_back(key);
  return missing;
}

namespace {

struct ContractFields {
  std::string_view id;
  std::vector<std::string> fields;
};

// The returned reference stays valid after the call because both the table and the empty fallback
// are static. An unknown or empty contract id yields the empty list, so the caller then requires
// no fields. The array size is spelled out, so adding a contract means raising it too.
const std::vector<std::string>& builtin_fields(std::string_view contract) {
  static const std::array<ContractFields, 7> kContracts = {{
      {"glossen.evidence-bundle.v1",
       {"sources", "claims", "contradictions", "limitations", "remaining_information_gaps", "query_lineage",
        "stopping_rationale", "web_provenance"}},
      {"vellmar.deliberation.v1", {"civic_round"}},
      {"kelvod.digital-design.v1",
       {"design_id", "revision", "mission", "task_loop", "mechanisms", "validation", "constraints"}},
      {"kelvod.validation-evidence.v1", {"constraint_results", "negative_cases", "failure_traces"}},
      {"tessmire.scenario-evidence.v1", {"simulation_model", "model_limitations", "uncertainty"}},
      {"pagrel.outcome-audit.v1",
       {"criterion_decisions", "open_gaps", "residual_risks", "final_claim", "claim_ceiling", "recorded_at"}},
      {"tarnwick.software-result.v1", {"change_summary", "implementation", "test_vectors", "negative_cases"}},
  }};
  static const std::vector<std::string> kNone;
  for (const auto& c : kContracts)
    if (c.id == contract) return c.fields;
  return kNone;
}

std::string string_or_empty(const json::object& members, std::string_view key) {
  const json::value* v = members.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only the first entry counts: ["a", "b"] declares "a". A missing, empty or non-array list, or a
// first entry that is not a string, gives "".
std::string declared_contract(const json::object& request) {
  const json::value* v = request.if_contains("output_contracts");
  if (!v || !v->is_array() || v->get_array().empty() || !v->get_array()[0].is_string()) return {};
  return std::string(v->get_array()[0].get_string());
}

// Strict on type: the string "true" or the number 1 is not a success.
bool succeeded(const json::object& record) {
  const json::value* s = record.if_contains("succeeded");
  return s && s->is_bool() && s->get_bool();
}

void append(Issues& to, Issues from) {
  for (auto& issue : from) to.push_back(std::move(issue));
}

}  // namespace

Issues declared_tool_provenance_issues(const json::object& request, const json::object& draft) {
  std::optional<json::object> policy = contract_policy(request);
  std::vector<std::string> required =
      policy ? request_string_array(*policy, "required_tool_provenance") : std::vector<std::string>{};
  if (required.empty()) return {};
  const json::value* records = draft.if_contains("tool_provenance");
  if (!records || !records->is_array()) return {"pack-owned contract policy requires tool_provenance"};
  // One successful record is enough for a tool, so a failed call followed by a good retry
  // satisfies the requirement, and repeated successes collapse into one entry.
  std::set<std::string, std::less<>> done;
  for (const json::value& e : records->get_array()) {
    if (!e.is_object()) continue;
    const json::value* tool = e.get_object().if_contains("tool");
    if (succeeded(e.get_object()) && tool && tool->is_string()) done.emplace(tool->get_string());
  }
  Issues issues;
  for (const auto& tool : required)
    if (!done.contains(tool)) issues.push_back("required governed tool did not succeed: " + tool);
  return issues;
}

// An empty array passes the type check and then reports both issues. With a failed web_search and
// a successful web_fetch, only the search issue is returned.
Issues web_provenance_issues(const json::object& draft) {
  const json::value* records = draft.if_contains("web_provenance");
  if (!records || !records->is_array()) return {"Glossen evidence requires wrapper-owned web_provenance"};
  bool searched = false, fetched = false;
  for (const json::value& e : records->get_array()) {
    if (!e.is_object() || !succeeded(e.get_object())) continue;
    std::string tool = string_or_empty(e.get_object(), "tool");
    searched = searched || tool == "web_search";
    fetched = fetched || tool == "web_fetch";
  }
  Issues issues;
  if (!searched) issues.emplace_back("Glossen evidence requires a successful governed web_search");
  if (!fetched) issues.emplace_back("Glossen evidence requires a successful governed web_fetch");
  return issues;
}

// Issues accumulate instead of stopping at the first, because execute_request hands them to the
// next trial's prompt. An empty result is what lets a draft through. Only a non-object request or
// draft returns early, since the later checks read their members.
Issues draft_quality_issues(const json::value& request_value, const json::value& draft_value) {
  if (!request_value.is_object()) return {"request is not an object"};
  const json::object& request = request_value.get_object();
  Issues issues = request_responsibility_issues(request_value);
  if (!draft_value.is_object()) {
    issues.emplace_back("draft is not an object");
    return issues;
  }
  const json::object& draft = draft_value.get_object();
  const std::string contract = declared_contract(request);

  const json::value* product = draft.if_contains("product_id");
  const json::value* request_product = request.if_contains("product_id");
  std::string_view expected_product =
      request_product && request_product->is_string() ? std::string_view(request_product->get_string()) : "";
  if (!product || !product->is_string() || product->get_string() != expected_product)
    issues.emplace_back("product_id must equal the request product_id");
  const json::value* contract_id = draft.if_contains("contract_id");
  if (!contract_id || !contract_id->is_string() || contract_id->get_string() != contract)
    issues.emplace_back("contract_id must equal the declared output contract");

  std::optional<json::object> policy = contract_policy(request);
  // A policy's list replaces the built-in one; the two are never merged.
  const std::vector<std::string> required =
      policy ? request_string_array(*policy, "required_non_empty_fields") : builtin_fields(contract);
  for (const auto& field : required)
    if (!non_empty_field(draft, field)) issues.push_back("required field is missing or empty: " + field);

  append(issues, declared_tool_provenance_issues(request, draft));
  // These checks run only under the legacy policy. execute_request stamps web_provenance into a
  // web trial's draft under the same condition, so the two must change together. A draft declares
  // one contract, so at most one of these validators runs.
  if (uses_legacy_contract_policy(request)) {
    if (contract == "glossen.evidence-bundle.v1") append(issues, web_provenance_issues(draft));
    if (contract == "vellmar.deliberation.v1") append(issues, vellmar_round_issues(draft));
    if (contract == "kelvod.digital-design.v1") append(issues, kelvod_design_issues(draft));
    if (contract == "pagrel.outcome-audit.v1") append(issues, pagrel_audit_issues(request, draft));
  }
  // Kept outside the legacy block, so this validator runs whichever policy the request carries.
  if (contract == "tarnwick.software-result.v1") append(issues, tarnwick_software_issues(draft));
  return issues;
}

}  // namespace cmd::main::flow_adapter
