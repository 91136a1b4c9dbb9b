#include "scrivel/journal/checkpoint.hpp"

#include <cstdint>
#include <string>

#include "internal/jsonx/record.hpp"
#include "scrivel/intake/approval.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"

// The checkpoint's form (a named namespace: a declared form's name is a variable of its own).
namespace scrivel::journal_forms {

// The "runtime.turn_checkpointed" event: where the held turn stands and what it had done.
struct ContinuationEvent {
  std::string id;
  std::string protocol = "scrivel.v1";
  std::string contract_id = "ostrane-conversation-control.v1";
  std::string session_id;
  std::string command_id;
  std::string target_command_id;  // the command itself
  std::string lane = "runtime-control";
  std::string kind = "runtime.turn_checkpointed";
  std::string event = "runtime.turn_checkpointed";
  std::string state = "awaiting-approval";
  std::string status = "waiting";
  std::string approval_id;
  std::int32_t step_index = 0;
  std::int32_t tool_index = 0;
  // The held turn's parts, written where the caller holds them (tool results can be large).
  const platform::json::object* plan = nullptr;
  const platform::json::array* planner_steps = nullptr;
  const platform::json::array* tool_results = nullptr;
  const platform::json::array* step_results = nullptr;
  const platform::json::object* approval = nullptr;
  std::int64_t created_at = 0;
  std::string source = "tarnwick-native-runtime-continuation";
};

}  // namespace scrivel::journal_forms

namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::journal_forms::ContinuationEvent, field("id", &R::id),
                  field("protocol", &R::protocol), field("contract_id", &R::contract_id),
                  field("session_id", &R::session_id), field("command_id", &R::command_id),
                  field("target_command_id", &R::target_command_id), field("lane", &R::lane),
                  field("kind", &R::kind), field("event", &R::event), field("state", &R::state),
                  field("status", &R::status), field("approval_id", &R::approval_id),
                  field("step_index", &R::step_index), field("tool_index", &R::tool_index),
                  field<scrivel::journal_forms::Borrowed>("plan", &R::plan),
                  field<scrivel::journal_forms::Borrowed>("planner_steps", &R::planner_steps),
                  field<scrivel::journal_forms::Borrowed>("tool_results", &R::tool_results),
                  field<scrivel::journal_forms::Borrowed>("step_results", &R::step_results),
                  field<scrivel::journal_forms::Borrowed>("approval", &R::approval),
                  field("created_at", &R::created_at), field("source", &R::source));

}  // namespace internal::jsonx

namespace scrivel {

namespace json = platform::json;

namespace {

constexpr std::int32_t kStepStride = 1000;

std::int64_t whole_or(const json::value& value, std::string_view key, std::int64_t fallback) {
  auto number = json_int64_field(value, key);
  return number ? *number : fallback;
}

}  // namespace

json::object runtime_continuation_event(std::string_view session_id, std::string_view command_id,
                                        const json::object& plan, const json::array& planner_steps,
                                        const json::array& tool_results, const json::array& step_results,
                                        const json::object& approval, std::int32_t step_index,
                                        std::int32_t tool_index, std::int64_t created_at) {
  journal_forms::ContinuationEvent out;
  out.approval_id = scrivel_json_string(approval, "approval_id", "");
  out.id = "tarnwick-" + safe_session_id(session_id) + "-" + std::string(command_id) + "-continuation-" +
           out.approval_id;
  out.session_id = session_id;
  out.command_id = command_id;
  out.target_command_id = command_id;
  out.step_index = step_index;
  out.tool_index = tool_index;
  out.plan = &plan;
  out.planner_steps = &planner_steps;
  out.tool_results = &tool_results;
  out.step_results = &step_results;
  out.approval = &approval;
  out.created_at = created_at;
  return internal::jsonx::write_record(out).as_object();
}

json::object runtime_continuation_for_command(const json::array& events, std::string_view command_id) {
  json::object latest;
  for (const auto& event : events) {
    if (event.is_object() && scrivel_json_string(event, "kind", "") == "runtime.turn_checkpointed" &&
        scrivel_json_string(event, "command_id", "") == command_id &&
        !scrivel_json_string(event, "approval_id", "").empty())
      latest = event.as_object();
  }
  return latest;
}

bool runtime_continuation_is_active(const json::value& checkpoint) {
  auto approval_id = scrivel_json_string(checkpoint, "approval_id", "");
  auto command_id = scrivel_json_string(checkpoint, "command_id", "");
  if (approval_id.empty() || command_id.empty()) return false;
  if (scrivel_json_string(checkpoint, "state", "") != "awaiting-approval") return false;
  auto step = whole_or(checkpoint, "step_index", -1);
  auto tool = whole_or(checkpoint, "tool_index", -1);
  auto calls = json_array_items(json_object_field_or_empty(checkpoint, "plan"), "tool_calls");
  if (step < 0 || tool < 0 || tool >= static_cast<std::int64_t>(calls.size())) return false;
  auto approval = json_object_field_or_empty(checkpoint, "approval");
  if (scrivel_json_string(approval, "approval_id", "") != approval_id) return false;
  if (scrivel_json_string(approval, "target_command_id", "") != command_id) return false;
  // The approval index of a held call fits 32 bits; larger indexes name no call a turn could hold.
  if (tool > INT32_MAX || step > (INT32_MAX - tool) / kStepStride) return false;
  auto index = tool + (kStepStride * step);
  return runtime_tool_approval_id(command_id, calls[static_cast<std::size_t>(tool)],
                                  static_cast<std::int32_t>(index)) == approval_id;
}

}  // namespace scrivel
