/*
 * Turns a planned tool call, given as loose JSON, into complete records for a runtime turn. A call
 * that goes ahead gets a body for the dispatcher and a start event; a refused one gets a finished
 * record that carries the event it is given. The builders share no state, and absent fields become
 * empty strings or objects, so a malformed call still yields a full record. Members are inserted
 * in a fixed order, which shows in the written JSON.
 */
#include "scrivel/tools/tool_execution.hpp"

#include <string>

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/tools/dispatch.hpp"
#include "scrivel/tools/events.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// Reads only the tool member, without the fallback to name that the dispatch body has:
// {"name":"read"} gives "" here.
std::string call_tool(const json::value& call) { return scrivel_json_string(call, "tool", ""); }

}  // namespace

json::object runtime_turn_tool_body(const json::value& command, const json::value& call) {
  auto packet = json_object_field_or_empty(command, "packet");
  std::string tool;
  // A call that is not an object leaves own null, so the name branch runs and an empty array ends
  // with an empty tool.
  const auto* object = call.if_object();
  const auto* own = object ? object->if_contains("tool") : nullptr;
  if (own && own->is_string())
    tool = own->as_string();
  else
    tool = scrivel_json_string(call, "name", "");
  json::object out;
  out["protocol"] = "scrivel.v1";
  out["session_id"] = scrivel_json_string(command, "session_id", "");
  out["book_root"] = scrivel_json_string(command, "book_root", "");
  // The command id comes from the packet, not from the command's top level, and the same packet is
  // passed on whole.
  out["command_id"] = scrivel_json_string(packet, "command_id", "");
  out["command_packet"] = packet;
  out["tool"] = tool;
  out["arguments"] = json_object_field_or_empty(call, "arguments");
  return out;
}

json::object runtime_turn_tool_call_event(std::string_view session_id, std::string_view command_id,
                                          const json::value& call, std::int32_t step, std::int32_t index,
                                          std::string_view planner_mode, std::string_view model,
                                          std::int64_t created_at) {
  auto tool = call_tool(call);
  auto arguments = json_object_field_or_empty(call, "arguments");
  // One text serves detail, content, arguments and the nested function arguments, so the four
  // cannot differ.
  auto arguments_text = json::write_pretty(arguments);
  auto path = scrivel_json_string(arguments, "path", "");
  auto call_id = runtime_turn_tool_call_id(call, step, index);
  // Step and index keep repeated calls of one tool apart: step 2, index 0 and edit give
  // tool-call-2-0-edit inside the id.
  auto out = event_head(
      {.id = turn_event_id(session_id, command_id,
                           "tool-call-" + std::to_string(step) + "-" + std::to_string(index) + "-" + tool,
                           created_at),
       .session_id = session_id,
       .command_id = command_id,
       .lane = runtime_turn_tool_call_lane(tool, path),
       .kind = "tool_call",
       .event = "tool_call",
       .title = "Tool started: " + tool,
       .status = "running",
       .detail = arguments_text});
  out["content"] = arguments_text;
  out["tool"] = tool;
  out["tool_name"] = tool;
  out["tool_call_id"] = call_id;
  out["arguments"] = arguments_text;
  out["tool_call"] = json::object{
      {"id", call_id},
      {"type", "function"},
      {"function", json::object{{"name", tool}, {"arguments", arguments_text}}},
  };
  out["path"] = path;
  out["planner_step"] = step;
  out["planner_mode"] = planner_mode;
  out["model"] = model;
  out["created_at"] = created_at;
  out["source"] = "tarnwick-native-runtime-turn";
  return out;
}

json::object runtime_rejected_tool_execution(std::string_view session_id, std::string_view book_root,
                                             std::string_view command_id, const json::value& call,
                                             json::value event) {
  auto tool = call_tool(call);
  json::object result;
  result["tool"] = tool;
  result["is_error"] = true;
  result["message"] = "Operator rejected this tool call.";
  result["output"] = "The operator rejected `" + tool + "`; do not execute it.";
  result["metadata"] = json::object{{"approval_state", "rejected"}};
  json::object out;
  // These lead the written record because they are set before the shared members. Accepted stays
  // true beside an error result: the refusal itself was recorded.
  out["accepted"] = true;
  out["executed"] = false;
  out["approval_state"] = "rejected";
  put_tool_execution(out, session_id, book_root, command_id, tool,
                     json_object_field_or_empty(call, "arguments"), std::move(result), std::move(event));
  return out;
}

}  // namespace scrivel
