// Checks of a Kelvod digital robot design draft: mission, task loop, mechanisms, executable validation
// scenarios, safety predicates tied to adverse scenarios, and requirement traceability.
#include <algorithm>
#include <array>

#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

namespace {

// The member's value when it is a string, else "".
std::string text_of(const json::object& o, std::string_view key) {
  // An absent member and one of another type both give "", so a caller's single blank test covers
  // missing, mistyped and empty values.
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Returns null both for an absent member and for one that is not an array, so callers need one
// error branch. The pointer refers into the draft and is valid only while the draft lives
// unchanged.
const json::array* array_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// Works like array_of, for objects: null stands for absent or mistyped, and the result is a
// borrowed pointer.
const json::object* object_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// Exact, case-sensitive match by a linear scan. The callers use it to find repeated ids before
// adding a new one.
bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The match is exact, so "Add" is refused, and so is the "" that text_of gives for a missing
// operation.
bool is_operation(const std::string& op) {
  static constexpr std::array<std::string_view, 9> kOperations = {
      "add",   "subtract",    "multiply",   "less_or_equal", "greater_or_equal",
      "equal", "boolean_and", "boolean_or", "select"};
  return std::find(kOperations.begin(), kOperations.end(), op) != kOperations.end();
}

// Adds the issues of one step and carries on after most of them, so a single step can report
// several at once. It returns early only where the later checks would have nothing to read.
void check_step(Issues& issues, const json::value& value) {
  if (!value.is_object()) {
    issues.emplace_back("Kelvod scenario step must be an object");
    return;
  }
  const json::object& step = value.get_object();
  for (std::string_view key : {"step_id", "operation", "output"})
    if (!non_empty_field(step, key)) issues.push_back("Kelvod scenario step requires " + std::string(key));
  // Only presence is tested, because null and false are values a step may well expect.
  if (!step.contains("expected")) issues.emplace_back("Kelvod scenario step requires expected");
  const std::string op = text_of(step, "operation");
  if (!is_operation(op)) issues.emplace_back("Kelvod scenario operation is not allowed");
  const json::array* inputs = array_of(step, "inputs");
  if (!inputs) {
    issues.emplace_back("Kelvod scenario step requires inputs");
    return;
  }
  // select takes three inputs and every other name two, including a name that was just refused, so
  // an unknown operation with three inputs gets both issues.
  if (inputs->size() != (op == "select" ? 3U : 2U))
    issues.emplace_back("Kelvod scenario step has the wrong input count");
  for (const json::value& input : *inputs) {
    if (!input.is_object()) {
      issues.emplace_back("Kelvod scenario input must be an object");
      continue;
    }
    const json::value* state = input.get_object().if_contains("state");
    // A state counts only as a non-blank string, while a literal counts by presence, so
    // {"literal": null} is a valid input.
    bool has_state = state && state->is_string() && !is_blank(state->get_string());
    bool has_literal = input.get_object().contains("literal");
    // Equal flags mean that both are given or neither is. With {"state": "speed", "literal": 1}
    // both are true and the issue is raised; with {"state": "speed"} alone they differ and the
    // input passes.
    if (has_state == has_literal)
      issues.emplace_back("Kelvod scenario input requires exactly one of state or literal");
  }
}

// ids, nominal and adverse are shared by all calls for one draft: the caller starts them empty and
// at zero, and reads the two counts after the last scenario.
void check_scenario(Issues& issues, const json::value& value, std::vector<std::string>& ids, int& nominal,
                    int& adverse) {
  if (!value.is_object()) {
    issues.emplace_back("Kelvod validation scenario must be an object");
    return;
  }
  const json::object& scenario = value.get_object();
  if (!non_empty_field(scenario, "id") || !non_empty_field(scenario, "expected"))
    issues.emplace_back("Kelvod validation scenarios require id and expected");
  const json::value* id = scenario.if_contains("id");
  // Only an empty id is kept out of the uniqueness list; the blank test is not used here, so an id
  // of spaces is still compared with the others.
  if (id && id->is_string() && !id->get_string().empty()) {
    std::string text(id->get_string());
    if (listed(ids, text))
      issues.emplace_back("Kelvod validation scenario ids must be unique");
    else
      ids.push_back(text);
  }
  // The kind is counted whatever else is wrong with the scenario, so a faulty step does not also
  // trigger the coverage issue in the caller.
  const std::string kind = text_of(scenario, "kind");
  if (kind == "nominal")
    ++nominal;
  else if (kind == "negative" || kind == "degraded")
    ++adverse;
  else
    issues.emplace_back("Kelvod validation scenario kind must be nominal, negative, or degraded");
  const json::object* state = object_of(scenario, "initial_state");
  if (!state || state->empty())
    issues.emplace_back("Kelvod validation scenario initial_state must be a non-empty object");
  const json::array* steps = array_of(scenario, "steps");
  // An absent, mistyped or empty steps member ends in the same issue.
  if (steps && !steps->empty()) {
    for (const json::value& step : *steps) check_step(issues, step);
  } else {
    issues.emplace_back("Kelvod validation scenario steps must be non-empty");
  }
}

// Whether some adverse scenario with the id starts with the guarded state at the opposite of its safe value.
bool references_adverse_scenario(const json::object& draft, const std::string& scenario_id,
                                 const std::string& state_key, bool safe_value) {
  // Walks down from the draft by itself and does not rely on earlier checks having passed. If
  // validation or its scenarios are missing, the answer is false and the predicate is reported
  // too.
  const json::object* validation = object_of(draft, "validation");
  const json::array* scenarios = validation ? array_of(*validation, "scenarios") : nullptr;
  if (!scenarios) return false;
  for (const json::value& e : *scenarios) {
    if (!e.is_object()) continue;
    const json::object& s = e.get_object();
    const json::value* id = s.if_contains("id");
    // A scenario that does not fit is skipped and the search goes on, so where an id is repeated,
    // a later scenario can still satisfy the predicate.
    if (!id || !id->is_string() || id->get_string() != scenario_id) continue;
    std::string kind = text_of(s, "kind");
    if (kind != "negative" && kind != "degraded") continue;
    const json::object* state = object_of(s, "initial_state");
    const json::value* value = state ? state->if_contains(state_key) : nullptr;
    // The state must be a boolean in the initial state. For safe_value true the scenario has to
    // start with false; an absent key or the string "false" does not count.
    if (value && value->is_bool() && value->get_bool() == !safe_value) return true;
  }
  return false;
}

}  // namespace

// Checks every section of the draft and collects the issues in section order instead of stopping
// at the first. An empty result means that none of these checks objected.
Issues kelvod_design_issues(const json::object& draft) {
  Issues issues;
  if (is_blank(text_of(draft, "revision")))
    issues.emplace_back("Kelvod digital design revision must be a non-empty string");

  if (const json::object* mission = object_of(draft, "mission")) {
    const json::value* authority = mission->if_contains("authority");
    // The authority has to match exactly, so a different case or extra spaces is refused.
    if (!authority || !authority->is_string() || authority->get_string() != "digital-only")
      issues.emplace_back("Kelvod mission.authority must equal digital-only");
    if (!non_empty_field(*mission, "robot_class"))
      issues.emplace_back("Kelvod mission.robot_class must be non-empty");
  } else {
    issues.emplace_back("Kelvod mission must be an object");
  }

  const json::array* task_loop = array_of(draft, "task_loop");
  // With fewer than four entries only the count is reported and the statements are not looked at.
  if (task_loop && task_loop->size() >= 4) {
    bool all = std::all_of(task_loop->begin(), task_loop->end(),
                           [](const json::value& e) { return e.is_string() && !is_blank(e.get_string()); });
    // One issue stands for all bad statements, however many there are.
    if (!all) issues.emplace_back("Kelvod task_loop requires non-empty string statements");
  } else {
    issues.emplace_back("Kelvod task_loop requires at least four string statements");
  }

  const json::array* mechanisms = array_of(draft, "mechanisms");
  // The size counts entries of any type; those that are not objects are reported one by one in the
  // loop.
  if (mechanisms && mechanisms->size() >= 3) {
    std::vector<std::string> ids;
    for (const json::value& e : *mechanisms) {
      if (!e.is_object()) {
        issues.emplace_back("Kelvod mechanism must be an object");
        continue;
      }
      std::string id = text_of(e.get_object(), "id");
      // A mechanism without an id or kind never reaches the list, so it cannot cause a duplicate
      // issue. Three complete mechanisms all named "arm" give two duplicate issues, for the second
      // and the third.
      if (is_blank(id) || !non_empty_field(e.get_object(), "kind")) {
        issues.emplace_back("Kelvod mechanisms require non-empty id and kind");
      } else if (listed(ids, id)) {
        issues.emplace_back("Kelvod mechanism ids must be unique");
      } else {
        ids.push_back(id);
      }
    }
  } else {
    issues.emplace_back("Kelvod mechanisms require at least three entries");
  }

  // Kept in one place because three branches below raise this same issue.
  const std::string cover =
      "Kelvod validation scenarios must cover nominal and negative or degraded execution";
  if (const json::object* validation = object_of(draft, "validation")) {
    const json::array* scenarios = array_of(*validation, "scenarios");
    // With fewer than three scenarios none is checked individually, and the coverage issue is
    // added along with the count issue, even if those present include both kinds.
    if (scenarios && scenarios->size() >= 3) {
      std::vector<std::string> ids;
      int nominal = 0, adverse = 0;
      for (const json::value& s : *scenarios) check_scenario(issues, s, ids, nominal, adverse);
      // Both counts are needed: three nominal scenarios with no negative or degraded one still
      // raise the issue.
      if (nominal == 0 || adverse == 0) issues.push_back(cover);
    } else {
      issues.emplace_back("Kelvod validation.scenarios requires at least three entries");
      issues.push_back(cover);
    }
  } else {
    issues.emplace_back("Kelvod validation must be an object");
    issues.push_back(cover);
  }

  if (const json::object* constraints = object_of(draft, "constraints")) {
    if (const json::object* speed = object_of(*constraints, "commanded_speed_mps")) {
      const json::value* max = speed->if_contains("max");
      // The type test comes first so that only a number is converted; zero and negative limits are
      // refused.
      bool positive = max && max->is_number() && json::as_double(*max) > 0;
      if (!positive) issues.emplace_back("Kelvod constraints.commanded_speed_mps.max must be positive");
    } else {
      issues.emplace_back("Kelvod constraints.commanded_speed_mps must be an object");
    }
    // The mere presence of the member raises the issue, whatever its value.
    if (constraints->contains("motion_requires"))
      issues.emplace_back(
          "Kelvod constraints must use safety_predicates instead of free-form motion_requires");
    const json::array* predicates = array_of(*constraints, "safety_predicates");
    if (predicates && predicates->size() >= 2) {
      // Two separate lists, because predicate ids and the scenarios they point to must each be
      // unique.
      std::vector<std::string> predicate_ids, scenario_ids;
      for (const json::value& e : *predicates) {
        if (!e.is_object()) {
          issues.emplace_back("Kelvod safety predicate must be an object");
          continue;
        }
        const json::object& p = e.get_object();
        std::string predicate_id = text_of(p, "predicate_id");
        std::string state_key = text_of(p, "state_key");
        std::string scenario_id = text_of(p, "adverse_scenario_id");
        const json::value* safe = p.if_contains("safe_value");
        // The later checks need all four values, and get_bool below needs a boolean, so an
        // incomplete predicate is reported once and skipped.
        if (is_blank(predicate_id) || is_blank(state_key) || is_blank(scenario_id) || !safe ||
            !safe->is_bool()) {
          issues.emplace_back(
              "Kelvod safety predicates require predicate_id, state_key, boolean safe_value, and "
              "adverse_scenario_id");
          continue;
        }
        if (listed(predicate_ids, predicate_id))
          issues.emplace_back("Kelvod safety predicate ids must be unique");
        else
          predicate_ids.push_back(predicate_id);
        // Each predicate needs a scenario of its own. If two name "s2", the second raises this
        // issue even when the state in s2 suits both.
        if (listed(scenario_ids, scenario_id))
          issues.emplace_back("Kelvod safety predicates require distinct adverse scenarios");
        else
          scenario_ids.push_back(scenario_id);
        // Runs for duplicates too, so one predicate can collect several issues. For state_key
        // "door_closed" and safe_value true, the named scenario must be negative or degraded and
        // start with door_closed false.
        if (!references_adverse_scenario(draft, scenario_id, state_key, safe->get_bool()))
          issues.emplace_back(
              "Kelvod safety predicate must reference a distinct adverse scenario with inverted initial "
              "state");
      }
    } else {
      issues.emplace_back("Kelvod constraints require at least two safety_predicates");
    }
  } else {
    issues.emplace_back("Kelvod constraints must be an object");
  }

  const json::array* trace = array_of(draft, "requirement_traceability");
  if (trace && !trace->empty()) {
    for (const json::value& e : *trace) {
      if (!e.is_object()) {
        issues.emplace_back("Kelvod requirement traceability entry must be an object");
        continue;
      }
      // Each key is checked separately, so one entry can add up to four issues.
      for (std::string_view key : {"requirement_id", "requirement", "components", "verification"})
        if (!non_empty_field(e.get_object(), key))
          issues.push_back("Kelvod requirement traceability requires " + std::string(key));
    }
  } else {
    issues.emplace_back("Kelvod requirement_traceability must be non-empty");
  }
  return issues;
}

}  // namespace cmd::main::flow_adapter
