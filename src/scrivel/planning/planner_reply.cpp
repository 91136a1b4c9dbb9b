/*
 * Reads the first choice of a model reply into planned calls, and stores the same reply as an
 * assistant message whose tool results refer back to it by tool_call_id. Unsupported calls are
 * dropped from the planned calls but stay in the stored message, so the transcript counters see
 * what the model asked for, not what ran. After execution, the records rather than the transcript
 * decide whether a batch stops and whether the turn is accepted. No state is kept between calls.
 */
#include "scrivel/planning/planner_reply.hpp"

#include "scrivel/journal/json.hpp"
#include "scrivel/planning/planner_prompt.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/tools/events.hpp"
#include "scrivel/tools/results.hpp"
#include "scrivel/tools/tool_execution.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// Bounds the kept text only: the truncation marker is added on top, so a cut message is longer
// than this.
constexpr std::int64_t kResultContentLimit = 4000;
constexpr std::size_t kArgumentDepth = 1024;

json::object first_message(const json::value& completion) {
  auto choices = json_array_items(completion, "choices");
  if (choices.empty()) return {};
  return json_object_field_or_empty(choices.front(), "message");
}

// Returns a view into the argument, so the caller's string must outlive it. For "  all done\n" the
// first kept index is 2 and the last 9, giving length 8.
std::string_view trim_blank(std::string_view text) {
  auto first = text.find_first_not_of("\t\n\r ");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("\t\n\r ") - first + 1);
}

// The tools whose accepted call counts as work on a coding command. Reading does not count, and
// neither does roza_ide. This set is wider than the write and edit pair that the transcript
// mutation test looks for.
bool is_work_tool(std::string_view tool) {
  return tool == "write" || tool == "edit" || tool == "shell" || tool == "roza_cmd" || tool == "roza_check";
}

}  // namespace

json::array runtime_turn_tool_calls_from_model_response(const json::value& completion) {
  auto message = first_message(completion);
  json::array calls;
  for (const auto& element : json_array_items(message, "tool_calls")) {
    auto function = json_object_field_or_empty(element, "function");
    auto name = scrivel_json_string(function, "name", "");
    if (!tool_supported(name)) continue;
    json::value arguments = json::object{};
    // Arguments that don't parse cost the call its arguments, not its place in the batch. Valid
    // JSON of another type is passed on as it is, so "[1]" arrives as an array and later code
    // can't assume an object.
    try {
      arguments = json::parse(scrivel_json_string(function, "arguments", ""), kArgumentDepth);
    } catch (const std::exception&) {
      arguments = json::object{};
    }
    calls.emplace_back(json::object{{"tool", name},
                                    {"arguments", std::move(arguments)},
                                    {"tool_call_id", scrivel_json_string(element, "id", "")},
                                    {"planner", "model-tool-call"}});
  }
  // One supported call is enough to leave the reply's text out of the plan. The text becomes an
  // answer only when no call survived the filter, which includes a reply that named nothing but
  // unsupported tools.
  if (!calls.empty()) return calls;
  // Must stay a named variable: content below is a view into it.
  auto text = scrivel_json_string(message, "content", "");
  auto content = trim_blank(text);
  if (content.empty()) return calls;
  calls.emplace_back(json::object{{"tool", "finish"},
                                  {"arguments", {{"answer", content}}},
                                  {"tool_call_id", "model-assistant-content-finish"},
                                  {"planner", "model-assistant-content"}});
  return calls;
}

// Copies tool_calls unfiltered, so an entry here may have no planned call with the same id.
json::object runtime_turn_model_response_message(const json::value& completion) {
  if (json_array_items(completion, "choices").empty()) return {};
  auto message = first_message(completion);
  return json::object{{"role", "assistant"},
                      {"content", scrivel_json_string(message, "content", "")},
                      {"tool_calls", json_array_items(message, "tool_calls")}};
}

// Content is not trimmed here, so a reply of blanks alone counts as present although it yields no
// planned call.
bool runtime_turn_model_message_present(const json::value& message) {
  return !json_array_items(message, "tool_calls").empty() ||
         !scrivel_json_string(message, "content", "").empty();
}

json::object runtime_turn_model_tool_result_message(const json::value& call, const json::value& execution) {
  return json::object{{"role", "tool"},
                      {"tool_call_id", scrivel_json_string(call, "tool_call_id", "")},
                      {"content", runtime_turn_model_tool_result_content(execution)}};
}

std::string runtime_turn_model_tool_result_content(const json::value& execution) {
  auto text = json::write_pretty(json_object_field_or_empty(execution, "result"));
  auto capped = cap_tool_output(text, kResultContentLimit);
  // Once the marker is appended the text is no longer valid JSON, so it is for the model to read
  // and not to be parsed back.
  if (!json_bool(capped, "truncated", false)) return text;
  return scrivel_json_string(capped, "output", "") + "\n...[truncated for planner context]";
}

// Counts replies, not calls: one assistant message with three tool calls is one step, and a
// text-only reply is none.
std::int64_t runtime_turn_model_completed_steps(const json::array& transcript) {
  std::int64_t steps = 0;
  for (const auto& message : transcript)
    if (scrivel_json_string(message, "role", "") == "assistant" &&
        !json_array_items(message, "tool_calls").empty())
      ++steps;
  return steps;
}

// Looks at what was requested, so a write or edit counts even if its execution failed, while a
// file changed through shell does not.
bool runtime_turn_model_transcript_has_mutation(const json::array& transcript) {
  for (const auto& message : transcript) {
    if (scrivel_json_string(message, "role", "") != "assistant") continue;
    for (const auto& call : json_array_items(message, "tool_calls")) {
      auto name = scrivel_json_string(json_object_field_or_empty(call, "function"), "name", "");
      if (name == "write" || name == "edit") return true;
    }
  }
  return false;
}

json::array runtime_turn_planner_progress_events(std::string_view session_id, std::string_view command_id,
                                                 const json::value& plan, const json::array& calls,
                                                 std::int32_t step_index, std::int64_t now) {
  // Callers count steps from zero, the events from one.
  auto step = step_index + 1;
  auto mode = scrivel_json_string(plan, "planner_mode", kScrivelPlannerFallback);
  auto model = scrivel_json_string(plan, "model", "");
  json::array events;
  events.emplace_back(runtime_turn_reasoning_event(session_id, command_id, step, mode, model,
                                                   static_cast<std::int64_t>(calls.size()), now));
  auto content =
      scrivel_json_string(json_object_field_or_empty(plan, "model_response_message"), "content", "");
  if (!content.empty())
    events.emplace_back(runtime_turn_assistant_event(session_id, command_id, step, content, now));
  // The index passed on is the position in the whole batch, including skipped calls. For read, a
  // held shell and an edit, the two events carry 0 and 2.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (scrivel_json_string(call, "tool", "") == "finish" || !runtime_tool_approval_reason(call).empty())
      continue;
    events.emplace_back(runtime_turn_tool_call_event(session_id, command_id, call, step,
                                                     static_cast<std::int32_t>(i), mode, model, now));
  }
  return events;
}

bool runtime_turn_tool_calls_include_finish(const json::array& calls) {
  for (const auto& call : calls)
    if (scrivel_json_string(call, "tool", "") == "finish") return true;
  return false;
}

bool runtime_turn_stops_tool_batch(const json::value& plan, const json::value& execution) {
  if (json_bool(execution, "accepted", false)) return false;
  // A plan without a mode reads as "" here, not as the fallback mode, and so stops on an
  // unaccepted call.
  return scrivel_json_string(plan, "planner_mode", "") != kScrivelPlannerModel;
}

// Three conditions must hold: the batch ends in an accepted finish, a coding command shows
// accepted work or a rejected approval, and the latest failure was followed by another accepted
// call.
bool runtime_turn_model_execution_accepted(const json::value& command, const json::array& executions) {
  if (executions.empty()) return false;
  const auto& last = executions.back();
  if (scrivel_json_string(last, "tool", "") != "finish" || !json_bool(last, "accepted", false)) return false;
  bool rejected = false;
  bool worked = false;
  std::optional<std::size_t> last_failure;
  for (std::size_t i = 0; i < executions.size(); ++i) {
    const auto& record = executions[i];
    // Tested first, so a rejected call is neither a failure nor work, whatever its accepted flag
    // says.
    if (scrivel_json_string(record, "approval_state", "") == "rejected")
      rejected = true;
    else if (!json_bool(record, "accepted", false))
      last_failure = i;
    else if (is_work_tool(scrivel_json_string(record, "tool", "")))
      worked = true;
  }
  auto lowered = scrivel_ascii_lower(runtime_turn_prompt_text(command));
  // A rejection excuses missing work. For a coding command, read then finish fails here, but read,
  // rejected write, finish passes.
  if (runtime_turn_model_needs_coding_tools(command, lowered) && !rejected && !worked) return false;
  if (!last_failure) return true;
  // Only the latest failure needs a recovery, and any accepted tool except finish provides it. A
  // failed write at 0 with an accepted edit at 1 passes; a failed write followed directly by
  // finish does not.
  for (auto i = *last_failure + 1; i < executions.size(); ++i)
    if (json_bool(executions[i], "accepted", false) &&
        scrivel_json_string(executions[i], "tool", "") != "finish")
      return true;
  return false;
}

}  // namespace scrivel
