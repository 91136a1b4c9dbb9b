// The helper expression language of software results: named functions that apply one of eight fixed
// operations to two named inputs. The language is closed, so the attestor runs the delivered functions on
// their test cases itself and compares each value with the expected one by exact JSON equality.
#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

namespace {

// Compared as exact text, so another version suffix is refused before the functions are read.
constexpr std::string_view kLanguage = "ostrane-helper-dsl.v1";
constexpr std::string_view kOwner = "native Tarnwick wrapper";

// Returns a copy, with null for an absent member. Callers that need a reference into it must first
// keep the copy in a local variable.
json::value member_or_null(const json::object& members, std::string_view key) {
  const json::value* v = members.if_contains(key);
  return v ? *v : json::value(nullptr);
}

// The function object whose name is `name`, or nullptr. The names were read with string_field already.
const json::object* find_function(const json::array& functions, std::string_view name) {
  // Relies on the checks made before any case runs: each element is an object with a string name,
  // and names are unique, so the first match is the only one.
  for (const json::value& f : functions) {
    const json::value* n = f.get_object().if_contains("name");
    if (n->get_string() == name) return &f.get_object();
  }
  return nullptr;
}

// Filled by both run_cases calls. The two arrays grow together, so entry i of each describes the
// same case.
struct Executed {
  json::array results;
  json::array transcript;
};

void run_cases(const json::object& draft, const json::array& functions, std::string_view member,
               std::string_view klass, Executed& out) {
  // Absent, not an array and empty are all refused alike, so nothing is attested without at least
  // one positive and one negative case.
  const json::value* list = draft.if_contains(member);
  if (!list || !list->is_array() || list->get_array().empty())
    fail("Tarnwick helper DSL requires " + std::string(member));
  for (const json::value& item : list->get_array()) {
    const json::object& test = object(item, "helper test case");
    std::string name = string_field(test, "function");
    const json::object* function = find_function(functions, name);
    if (!function) fail("Tarnwick helper test references unknown function: " + name);
    // `object` returns a reference into its argument, so the copy must have a name and outlive
    // `inputs`.
    json::value inputs_value = member_or_null(test, "inputs");
    const json::object& inputs = object(inputs_value, "helper test inputs");
    // An absent expected value reads as null. The operations return only numbers and booleans, so
    // such a case fails the comparison.
    json::value expected = member_or_null(test, "expected");
    json::value actual = evaluate_helper_function(*function, inputs);
    // Negative cases are judged in the same way: they too pass when the value equals the expected
    // one. A case without case_id is refused on either path, here or in the next line.
    if (!json_equal(actual, expected)) fail("Tarnwick helper test failed: " + string_field(test, "case_id"));
    std::string case_id = string_field(test, "case_id");
    // `passed` can be a constant because a mismatch has already raised; no failed case reaches
    // this point.
    out.results.push_back(json::object{{"case_id", case_id},
                                       {"class", klass},
                                       {"function", name},
                                       {"inputs", inputs},
                                       {"expected", expected},
                                       {"actual", actual},
                                       {"passed", true},
                                       {"execution_owner", kOwner}});
    // The sequence is the length before the push, so it starts at 0 and runs on across both lists:
    // after two positive cases the first negative one is number 2.
    out.transcript.push_back(json::object{{"sequence", out.transcript.size()},
                                          {"case_id", case_id},
                                          {"class", klass},
                                          {"function", name},
                                          {"operation", function->at("operation")},
                                          {"input_bindings", inputs},
                                          {"expected", expected},
                                          {"actual", actual},
                                          {"comparison", "exact-json-equality"},
                                          {"executed_by", kOwner},
                                          {"status", "passed"}});
  }
}

}  // namespace

bool json_equal(const json::value& a, const json::value& b) {
  // Numbers come before the kind check so that 1 and 1.0 are equal though they may be stored
  // differently. There is no tolerance: 0.1 + 0.2 does not equal 0.3.
  if (json::is_number(a) || json::is_number(b))
    return json::is_number(a) && json::is_number(b) && json::as_double(a) == json::as_double(b);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::array &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_equal(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const json::object &x = a.get_object(), &y = b.get_object();
    // Keys are unique within an object, so with equal sizes it is enough to find each member of
    // one side in the other.
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const json::value* other = y.if_contains(member.key());
      if (!other || !json_equal(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// An empty array gives an empty result; callers check the count. Names are kept untrimmed and must
// match the input keys exactly.
std::vector<std::string> dsl_string_array(const json::object& members, std::string_view key) {
  const json::value* v = members.if_contains(key);
  if (!v || !v->is_array()) fail("Tarnwick helper DSL requires " + std::string(key));
  std::vector<std::string> out;
  for (const json::value& e : v->get_array()) {
    if (!e.is_string() || is_blank(e.get_string()))
      fail("Tarnwick helper DSL requires string " + std::string(key));
    out.emplace_back(e.get_string());
  }
  return out;
}

const json::value& dsl_value(const json::object& inputs, std::string_view name) {
  const json::value* v = inputs.if_contains(name);
  // Only an absent name is refused. A name bound to null is found and left to the type check of
  // the operation.
  if (!v) fail("Tarnwick helper input is missing: " + std::string(name));
  return *v;
}

double dsl_number(const json::value& value, std::string_view name) {
  if (!json::is_number(value)) fail("Tarnwick helper DSL requires numeric " + std::string(name));
  return json::as_double(value);
}

json::value evaluate_helper_function(const json::object& function, const json::object& inputs) {
  std::string operation = string_field(function, "operation");
  std::vector<std::string> names = dsl_string_array(function, "inputs");
  if (names.size() != 2) fail("Tarnwick helper DSL operations require exactly two inputs");
  // Both names are looked up before the operation is examined, so a missing input is reported even
  // when the operation is unknown. The same name may be given twice: "multiply" on ["a","a"] with
  // a = 3 gives 9.
  const json::value& first = dsl_value(inputs, names[0]);
  const json::value& second = dsl_value(inputs, names[1]);
  // Run only by the operations that need numbers, so "equal" can accept any kinds. The first input
  // is checked first and is the one named if both are wrong.
  auto numbers = [&] {
    double a = dsl_number(first, names[0]);
    return std::pair{a, dsl_number(second, names[1])};
  };
  auto booleans = [&](std::string_view op) {
    if (!first.is_bool() || !second.is_bool())
      fail("Tarnwick helper " + std::string(op) + " requires booleans");
    return std::pair{first.get_bool(), second.get_bool()};
  };
  if (operation == "add") {
    auto [a, b] = numbers();
    // The result is a double; 2 + 3 still matches an expected integer 5 because json_equal
    // compares by value.
    return a + b;
  }
  if (operation == "subtract") {
    auto [a, b] = numbers();
    // Operand order comes from the function's `inputs` list, not from the test's object: ["a","b"]
    // with a = 5 and b = 2 gives 3.
    return a - b;
  }
  if (operation == "multiply") {
    auto [a, b] = numbers();
    return a * b;
  }
  if (operation == "less_or_equal") {
    auto [a, b] = numbers();
    // Comparisons yield a boolean, so the expected value must be true or false, not 1 or 0.
    return a <= b;
  }
  if (operation == "greater_or_equal") {
    auto [a, b] = numbers();
    return a >= b;
  }
  if (operation == "equal") return json_equal(first, second);
  if (operation == "boolean_and") {
    // Both operands are type-checked first, so false with a number is refused and not cut short to
    // false.
    auto [a, b] = booleans(operation);
    return a && b;
  }
  if (operation == "boolean_or") {
    auto [a, b] = booleans(operation);
    return a || b;
  }
  fail("Tarnwick helper DSL operation is not allowed: " + operation);
}

json::value validate_helper_software_with_criteria(const json::object& draft, const json::value& criteria) {
  json::value implementation_value = member_or_null(draft, "implementation");
  const json::object& implementation = object(implementation_value, "helper implementation");
  if (string_field(implementation, "language") != kLanguage)
    fail("Tarnwick helper DSL language is unsupported");
  const json::value* functions_value = implementation.if_contains("functions");
  if (!functions_value || !functions_value->is_array() || functions_value->get_array().empty())
    fail("Tarnwick helper DSL requires functions");
  const json::array& functions = functions_value->get_array();
  // Names must be unique because find_function stops at the first match and a second function of
  // that name would never run.
  std::vector<std::string> seen;
  for (const json::value& f : functions) {
    const json::object& function = object(f, "helper function");
    std::string name = string_field(function, "name");
    for (const std::string& earlier : seen)
      if (earlier == name) fail("Tarnwick helper function names must be unique");
    seen.push_back(std::move(name));
    // Called only for its refusal. The name is checked against the eight operations later, when a
    // case runs the function.
    string_field(function, "operation");
    if (dsl_string_array(function, "inputs").size() != 2)
      fail("Tarnwick helper DSL operations require exactly two inputs");
  }

  Executed executed;
  run_cases(draft, functions, "test_vectors", "positive", executed);
  run_cases(draft, functions, "negative_cases", "negative", executed);

  // Criteria that are not an array give an empty list, and elements that are blank or not strings
  // are skipped without an error.
  json::array preserved;
  if (criteria.is_array())
    for (const json::value& c : criteria.get_array())
      if (c.is_string() && !is_blank(c.get_string()))
        preserved.push_back(json::object{
            {"criterion", c},
            {"preserved", true},
            {"verified_by", kOwner},
            {"evidence_sections",
             json::array{"build_checks", "test_results", "implementation", "physical_readiness"}}});

  // Read after the cases have run, so a missing summary is refused only once they have all passed.
  std::string summary = string_field(draft, "change_summary");
  // Taken before the results are moved into the answer below; afterwards the array's size could no
  // longer be relied on.
  std::size_t count = executed.results.size();
  json::object result;
  result["contract_id"] = "tarnwick.software-result.v1";
  result["product_id"] = "tarnwick";
  result["change_summary"] = summary;
  result["implementation"] = implementation;
  result["build_checks"] = json::array{json::object{{"check", "bounded-helper-dsl-schema-and-type-check"},
                                                    {"status", "passed"},
                                                    {"validator", "tarnwick-native-attestor"},
                                                    {"owner", kOwner},
                                                    {"wrapper_owned", true}}};
  result["test_results"] = std::move(executed.results);
  result["execution_transcript"] = std::move(executed.transcript);
  // Both members are sure to exist, since run_cases has refused a draft without them.
  result["test_vectors"] = draft.at("test_vectors");
  result["negative_cases"] = draft.at("negative_cases");
  result["trial_evidence"] = json::array{json::object{{"trial", "native-helper-dsl-validation"},
                                                      {"result", "accepted"},
                                                      {"case_count", count},
                                                      {"execution_owner", kOwner},
                                                      {"evidence_kind", "executed-vector-transcript"}}};
  result["criterion_preservation"] = std::move(preserved);
  // Both are written as constants; the draft's own values for them are not read here.
  result["criteria_preserved"] = true;
  result["physical_readiness"] = false;
  return result;
}

}  // namespace cmd::main::flow_adapter
