#include "scrivel/runtime/turn_plan.hpp"

#include <algorithm>

#include "scrivel/journal/json.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

json::object payload_of(const json::value& command) { return json_object_field_or_empty(command, "payload"); }
json::object packet_of(const json::value& command) { return json_object_field_or_empty(command, "packet"); }

std::string kind_of(const json::value& command) { return scrivel_json_string(command, "command", "prompt"); }

json::object finish_call(const std::string& answer) {
  return json::object{{"tool", "finish"}, {"arguments", json::object{{"answer", answer}}}};
}

}  // namespace

json::object turn_plan_record(std::string_view planner_mode, json::array tool_calls) {
  json::object out;
  out["kind"] = "scrivel-runtime-turn-planner";
  out["protocol"] = "scrivel.v1";
  out["planner_mode"] = planner_mode;
  out["tool_calls"] = std::move(tool_calls);
  out["events"] = json::array();
  return out;
}

json::array runtime_turn_tool_calls(const json::value& command) {
  auto explicit_calls = runtime_turn_explicit_tool_calls(command);
  if (!explicit_calls.empty()) return explicit_calls;
  auto kind = kind_of(command);
  json::array out;
  if (kind == "prompt") return out;
  if (kind == "steer") {
    out.emplace_back(
        finish_call("Native Scrivel runtime applied steering context to the active or next claimed turn."));
  } else if (kind == "run_tests" || kind == "run_build" || kind == "run_eval") {
    out.emplace_back(
        json::object{{"tool", "roza_cmd"}, {"arguments", runtime_turn_roza_cmd_arguments(command)}});
    out.emplace_back(
        json::object{{"tool", "roza_check"}, {"arguments", runtime_turn_roza_check_arguments(command)}});
    out.emplace_back(finish_call("Native Scrivel runtime completed " + kind + "."));
  } else if (kind == "cancel") {
    out.emplace_back(finish_call("Native Scrivel runtime recorded cancel with no generic task execution."));
  } else if (kind == "accept" || kind == "reject") {
    out.emplace_back(finish_call("Native Scrivel runtime recorded " + kind +
                                 " review and wrote a Pagrel review receipt."));
  } else if (kind == "commit") {
    out.emplace_back(
        finish_call("Native Scrivel runtime is creating a book-local git commit and proof event."));
  } else {
    out.emplace_back(finish_call("Native Scrivel runtime recorded command `" + kind +
                                 "`. No explicit runtime_tool_calls were provided."));
  }
  return out;
}

bool runtime_turn_model_planning_allowed(const json::value& command) {
  auto kind = kind_of(command);
  return kind == "prompt" || kind == "steer" || kind == "package";
}

bool runtime_turn_requires_model_planning(const json::value& command) {
  return runtime_turn_explicit_tool_calls(command).empty() && runtime_turn_model_planning_allowed(command);
}

std::string runtime_turn_requested_model_label(const json::value& command) {
  auto model = runtime_turn_requested_model(command);
  return model.empty() ? std::string("default model") : model;
}

std::string runtime_turn_prompt_text(const json::value& command) {
  if (auto text = scrivel_json_string(command, "text", ""); !text.empty()) return text;
  if (auto text = scrivel_json_string(packet_of(command), "message", ""); !text.empty()) return text;
  return scrivel_json_string(payload_of(command), "message", "");
}

std::int32_t runtime_turn_model_max_steps(const json::value& command) {
  return std::clamp(json_int(payload_of(command), "planner_max_steps", 8), 1, 20);
}

std::string runtime_turn_tool_call_id(const json::value& call, std::int32_t step, std::int32_t index) {
  if (auto id = scrivel_json_string(call, "tool_call_id", ""); !id.empty()) return id;
  return "runtime-step-" + std::to_string(step) + "-tool-" + std::to_string(index);
}

json::object runtime_turn_roza_cmd_arguments(const json::value& command) {
  auto payload = payload_of(command);
  json::object out;
  auto roza_command = scrivel_json_string(payload, "roza_cmd_command", "");
  if (roza_command.empty()) roza_command = kind_of(command) == "run_build" ? "build" : "check";
  out["command"] = roza_command;
  auto path = scrivel_json_string(payload, "roza_cmd_target", "");
  if (path.empty()) path = scrivel_json_string(payload, "roza_check_target", "");
  if (!path.empty()) out["path"] = path;
  out["timeout_ms"] = 60000;
  out["max_output_chars"] = 16000;
  return out;
}

json::object runtime_turn_roza_check_arguments(const json::value& command) {
  json::object out;
  if (auto target = scrivel_json_string(payload_of(command), "roza_check_target", ""); !target.empty())
    out["target"] = target;
  out["timeout_ms"] = 60000;
  out["max_output_chars"] = 16000;
  return out;
}

}  // namespace scrivel
