/*
 * Reads settings and decisions out of a command's JSON and builds the records and events for a
 * turn that starts or is refused. The functions keep no state and use defaults for absent members.
 * The refusal text comes from one helper, so the invalid record and the invalid event carry the
 * same message.
 */
#include "scrivel/runtime/turn_context.hpp"

#include "scrivel/journal/json.hpp"
#include "scrivel/tools/events.hpp"

namespace json = platform::json;

namespace scrivel {

std::string turn_command_kind(const json::value& command) {
  return scrivel_json_string(command, "command", "prompt");
}

bool turn_web_search(const json::value& command) {
  if (const auto* object = command.if_object()) {
    // A boolean on the command itself wins even when it is false: with false here and true in the
    // payload the answer is false. A value of another type is ignored and the payload is asked.
    if (const auto* own = object->if_contains("web_search"); own != nullptr && own->is_bool())
      return own->as_bool();
    return json_bool(json_object_field_or_empty(command, "payload"), "web_search", false);
  }
  return false;
}

json::object runtime_turn_control_decision(const json::value& control_state, const std::string& command_id) {
  for (const auto& decision : json_array_items(control_state, "decisions")) {
    const auto* object = decision.if_object();
    // Entries that are no objects, or whose id is missing or no string, are passed over, so one
    // malformed decision does not hide a later match.
    if (object == nullptr) continue;
    const auto* id = object->if_contains("command_id");
    if (id != nullptr && id->is_string() && id->as_string() == command_id) return *object;
  }
  return {};
}

std::string turn_invalid_message(const json::value& validation) {
  return scrivel_json_string(validation, "message", "Invalid Scrivel command");
}

json::object turn_invalid_execution(const std::string& session_id, const std::string& command_id,
                                    bool web_search, const json::value& validation,
                                    const json::array& tool_results, const json::array& events) {
  // The false marks the command as not accepted.
  auto out = command_answer_head(false, session_id, command_id);
  out["web_search"] = web_search;
  out["control"] = "invalid";
  out["message"] = turn_invalid_message(validation);
  out["validation"] = validation;
  out["tool_results"] = tool_results;
  out["events"] = events;
  return out;
}

json::object turn_started_event(const std::string& session_id, const std::string& command_id,
                                std::int64_t now) {
  auto detail = "Tarnwick claimed command " + command_id + " for book-local native tool execution.";
  return scrivel_event(session_id, command_id, "runtime", "runtime.turn_started",
                       "Scrivel native runtime turn started", "running", detail, now);
}

json::object turn_invalid_event(const std::string& session_id, const std::string& command_id,
                                const json::value& validation, std::int64_t now) {
  return scrivel_event(session_id, command_id, "runtime", "runtime.turn_invalid",
                       "Scrivel native runtime turn rejected invalid command", "failed",
                       turn_invalid_message(validation), now);
}

}  // namespace scrivel
