/*
 * Writes, finds and checks the journal events that hold a turn at a tool call awaiting approval.
 * The writer fills a ContinuationEvent and turns it into a JSON object; the lookup scans a
 * journal's events for one command; the check decides from a single checkpoint whether it may
 * still be resumed. The functions share no state, and reading is lenient: a member that is missing
 * or of the wrong form counts as empty and fails a test instead of throwing.
 */
#include "scrivel/journal/checkpoint.hpp"

#include <cstdint>
#include <string>

#include "internal/jsonx/record.hpp"
#include "scrivel/intake/approval.hpp"
#include "scrivel/journal/entries.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"

namespace scrivel {

namespace json = platform::json;
using internal::jsonx::lenient_view;
using journal_forms::ContinuationEvent;

namespace {

// Folds step and tool into one approval index: step 2, tool 1 gives 2001.
constexpr std::int32_t kStepStride = 1000;

// The held call's step and tool indexes are read by hand: an integer text counts, a missing one is -1, and a
// number past 32 bits is taken whole (it then names no call), where the form reads 32-bit numbers only.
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
  // The approval id is read first because it ends this id; without one the id stops at
  // "-continuation-".
  out.id = "tarnwick-" + safe_session_id(session_id) + "-" + std::string(command_id) + "-continuation-" +
           out.approval_id;
  out.session_id = session_id;
  out.command_id = command_id;
  out.target_command_id = command_id;
  out.step_index = step_index;
  out.tool_index = tool_index;
  // The record only borrows plan, arrays and approval by pointer, so it must be written out before
  // this call returns.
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
    // No early exit: a later match replaces an earlier one, while a later event with an empty
    // approval id leaves the earlier match standing.
    if (lenient_view<&ContinuationEvent::kind>(event).value_or("") == "runtime.turn_checkpointed" &&
        lenient_view<&ContinuationEvent::command_id>(event).value_or("") == command_id &&
        !lenient_view<&ContinuationEvent::approval_id>(event).value_or("").empty())
      latest = event.as_object();
  }
  return latest;
}

bool runtime_continuation_is_active(const json::value& checkpoint) {
  auto approval_id = lenient_view<&ContinuationEvent::approval_id>(checkpoint).value_or("");
  auto command_id = lenient_view<&ContinuationEvent::command_id>(checkpoint).value_or("");
  if (approval_id.empty() || command_id.empty()) return false;
  if (lenient_view<&ContinuationEvent::state>(checkpoint).value_or("") != "awaiting-approval") return false;
  auto step = whole_or(checkpoint, "step_index", -1);
  auto tool = whole_or(checkpoint, "tool_index", -1);
  const auto* plan = lenient_view<&ContinuationEvent::plan>(checkpoint).value_or(nullptr);
  const auto* calls = plan ? json_array_member(*plan, "tool_calls") : nullptr;
  // The null test must precede size(), and the bound on tool makes the indexing below valid: with
  // two calls only 0 and 1 pass.
  if (step < 0 || tool < 0 || calls == nullptr || tool >= static_cast<std::int64_t>(calls->size()))
    return false;
  const auto* approval = lenient_view<&ContinuationEvent::approval>(checkpoint).value_or(nullptr);
  if (approval == nullptr || json_string_member(*approval, "approval_id") != approval_id) return false;
  if (json_string_member(*approval, "target_command_id") != command_id) return false;
  // The approval index of a held call fits 32 bits; larger indexes name no call a turn could hold.
  if (tool > INT32_MAX || step > (INT32_MAX - tool) / kStepStride) return false;
  auto index = tool + (kStepStride * step);
  // The id is computed anew from the stored plan's call and must equal the recorded one, which
  // ties the approval to this call at this position.
  return runtime_tool_approval_id(command_id, (*calls)[static_cast<std::size_t>(tool)],
                                  static_cast<std::int32_t>(index)) == approval_id;
}

}  // namespace scrivel
