// Shape checks of a software-result draft: helper functions in the helper language with test vectors and
// negative cases. Nothing is executed here; the attestor runs the vectors.
#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

namespace {

// Passes only for a real JSON boolean of the wanted value. An absent key, the string "true" or the
// number 1 all fail, so physical_readiness has to be written out as false and cannot simply be
// left away.
bool is_exactly(const json::object& members, std::string_view key, bool expected) {
  const json::value* v = members.if_contains(key);
  return v && v->is_bool() && v->get_bool() == expected;
}

}  // namespace

Issues tarnwick_software_issues(const json::object& draft) {
  Issues issues;
  if (!is_exactly(draft, "criteria_preserved", true))
    issues.emplace_back("Tarnwick software result must preserve all criteria");
  if (!is_exactly(draft, "physical_readiness", false))
    issues.emplace_back("Tarnwick software result must set physical_readiness false");
  for (std::string_view key : {"implementation", "test_vectors", "negative_cases"})
    if (!non_empty_field(draft, key))
      issues.push_back("Tarnwick software result requires non-empty " + std::string(key));

  // Looked up again because the loop above tests presence only, not type: a non-empty string such
  // as "code" gets past it and is reported here.
  const json::value* implementation = draft.if_contains("implementation");
  if (!implementation || !implementation->is_object()) {
    issues.emplace_back("Tarnwick helper implementation must be an object");
  } else {
    const json::object& impl = implementation->get_object();
    const json::value* language = impl.if_contains("language");
    if (!language || !language->is_string() || language->get_string() != "ostrane-helper-dsl.v1")
      issues.emplace_back("Tarnwick helper implementation requires ostrane-helper-dsl.v1");
    if (!non_empty_field(impl, "functions")) {
      // This branch comes first because at() in the next condition needs the key to be present.
      issues.emplace_back("Tarnwick helper DSL requires functions");
    } else if (!impl.at("functions").is_array()) {
      issues.emplace_back("Tarnwick helper DSL functions must be an array");
      // Ends the whole check, so a draft with this issue gets no issues about its test cases.
      return issues;
    } else {
      for (const json::value& f : impl.at("functions").get_array()) {
        if (!f.is_object()) {
          issues.emplace_back("Tarnwick helper function must be an object");
          // One bad entry does not hide faults in the entries after it.
          continue;
        }
        const json::object& fn = f.get_object();
        if (!non_empty_field(fn, "name")) issues.emplace_back("Tarnwick helper function requires name");
        if (!non_empty_field(fn, "operation"))
          issues.emplace_back("Tarnwick helper function requires operation directly on the function object");
        const json::value* inputs = fn.if_contains("inputs");
        // The size test has to precede the indexing, since elements 0 and 1 exist only when it
        // holds. ["a","b"] passes; ["a"], ["a","b","c"] and ["a",1] do not.
        bool two_strings = inputs && inputs->is_array() && inputs->get_array().size() == 2 &&
                           inputs->get_array()[0].is_string() && inputs->get_array()[1].is_string();
        if (!two_strings) issues.emplace_back("Tarnwick helper function requires exactly two string inputs");
      }
    }
  }

  for (std::string_view key : {"test_vectors", "negative_cases"}) {
    const json::value* cases = draft.if_contains(key);
    // A value that is not an array is passed over without an issue here.
    if (!cases || !cases->is_array()) continue;
    for (const json::value& c : cases->get_array()) {
      if (!c.is_object()) {
        issues.emplace_back("Tarnwick helper test case must be an object");
        continue;
      }
      // Inputs go by name, so {"a":1} is accepted and [1] is not. The names themselves are not
      // compared with the inputs the functions declare.
      const json::value* inputs = c.get_object().if_contains("inputs");
      if (!inputs || !inputs->is_object())
        issues.emplace_back(
            "Tarnwick helper test inputs must be a JSON object keyed by function input names");
    }
  }
  return issues;
}

}  // namespace cmd::main::flow_adapter
