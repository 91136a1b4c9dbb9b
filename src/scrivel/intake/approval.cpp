/*
 * Decides which planned tool calls wait for an operator, writes the events that record the request
 * and the decision, and waits for the decision to show up in the session's journal. The approval
 * id ties these steps together: request and decision must be built from the same command id, call
 * and index, or the lookups by id will not match them. The wait rereads the journal in each round
 * and takes the last approval event of the id as the current state.
 */
#include "scrivel/intake/approval.hpp"

#include <algorithm>
#include <chrono>

#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "scrivel/intake/control_event.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/tools/results.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

constexpr std::int32_t kDefaultWaitMs = 300000;
constexpr std::int32_t kMaxWaitMs = 900000;
constexpr std::int64_t kPollMs = 100;

struct StateText {
  std::string kind;
  std::string title;
  std::string detail;
  std::string status;
};

// Any state other than "approved" or "rejected" gets the request wording, and only "pending" is
// marked running.
StateText state_text(std::string_view state, std::string_view tool, const json::value& call) {
  if (state == "approved")
    return {"tool.approval_approved", "Tool approved",
            "Operator approved `" + std::string(tool) + "`. Tarnwick may continue this turn.", "done"};
  if (state == "rejected")
    return {"tool.approval_rejected", "Tool rejected",
            "Operator rejected `" + std::string(tool) + "`. Tarnwick will not execute it.", "done"};
  return {"tool.approval_requested", "Approval needed", runtime_tool_approval_reason(call),
          state == "pending" ? "running" : "done"};
}

platform::Task<json::object> latest_event(std::string path, std::string approval_id) {
  auto records = co_await read_session_journal_records(path);
  co_return runtime_tool_approval_event_for_id(journal_daemon_events(*records), approval_id);
}

// The coroutine takes the pointer by value, so the event outlives the wait even if the binding
// drops its own reference.
platform::Task<void> next_change(std::shared_ptr<platform::Event> changed) { co_await changed->wait(); }

// A missing state counts as pending, so the empty object of an id without events keeps the wait
// going.
bool decided(const json::object& event) {
  auto state = scrivel_json_string(event, "state", "pending");
  return state == "approved" || state == "rejected";
}

}  // namespace

bool runtime_tool_requires_approval(const json::value& call) {
  return !runtime_tool_approval_reason(call).empty();
}

// The index keeps two identical calls of one command apart. Command "c1", tool "shell", index 0
// and arguments {} give the seed "c1:shell:0:{}". Changing a part of the seed or its order changes
// the id, and events already in a journal would no longer match.
std::string runtime_tool_approval_id(std::string_view command_id, const json::value& call,
                                     std::int32_t approval_index) {
  auto own = scrivel_json_string(call, "approval_id", "");
  if (!own.empty()) return own;
  auto seed = std::string(command_id) + ":" + scrivel_json_string(call, "tool", "") + ":" +
              std::to_string(approval_index) + ":" +
              json::write(json_object_field_or_empty(call, "arguments"));
  return "scrivel-approval-" + platform::digest::hex(platform::digest::sha256(seed)).substr(0, 20);
}

json::object runtime_tool_approval_event(std::string_view session_id, std::string_view command_id,
                                         const json::value& call, std::int32_t approval_index,
                                         std::string_view state, std::string_view tool_call_id,
                                         std::string_view control_command_id, std::int64_t created_at) {
  auto approval_id = runtime_tool_approval_id(command_id, call, approval_index);
  auto tool = scrivel_json_string(call, "tool", "");
  auto text = state_text(state, tool, call);
  std::string call_id(tool_call_id);
  if (call_id.empty()) call_id = runtime_turn_tool_call_id(call, approval_index + 1, 0);
  // The event's own id carries state and control command, so a request and its decision differ: a
  // pending event without a control command ends in "-pending-request", an approval by control
  // command "c7" in "-approved-c7".
  auto out = control_event_head(
      "tarnwick-" + safe_session_id(session_id) + "-" + approval_id + "-" + std::string(state) + "-" +
          (control_command_id.empty() ? std::string("request") : std::string(control_command_id)),
      "tool-approval", approval_id);
  out["approval_id"] = approval_id;
  out["session_id"] = session_id;
  out["command_id"] = command_id;
  out["target_command_id"] = command_id;
  out["control_command_id"] = control_command_id;
  out["tool_call_id"] = call_id;
  out["tool"] = tool;
  out["arguments"] = json_object_field_or_empty(call, "arguments");
  put_control_event_close(out, {.lane = "approval",
                                .kind = text.kind,
                                .title = text.title,
                                .status = text.status,
                                .state = state,
                                .detail = text.detail,
                                .created_at = created_at});
  return out;
}

json::object runtime_tool_approval_request_for_id(const json::array& events, std::string_view approval_id) {
  for (const auto& event : events) {
    // The state is tested beside the kind because state_text gives the requested kind to unknown
    // states too.
    if (scrivel_json_string(event, "approval_id", "") == approval_id &&
        journal_forms::text_of<&EventHead::kind>(event) == "tool.approval_requested" &&
        scrivel_json_string(event, "state", "") == "pending" && event.is_object())
      return event.as_object();
  }
  return {};
}

// Later events replace earlier ones, so a pending request appended after a decision makes the id
// undecided again.
json::object runtime_tool_approval_event_for_id(const json::array& events, std::string_view approval_id) {
  json::object latest;
  for (const auto& event : events) {
    if (event.is_object() && scrivel_json_string(event, "approval_id", "") == approval_id &&
        journal_forms::text_of<&EventHead::kind>(event).starts_with("tool.approval_"))
      latest = event.as_object();
  }
  return latest;
}

std::int32_t runtime_approval_wait_ms(const json::value& command) {
  auto payload = json_object_field_or_empty(command, "payload");
  auto wait = json_int(payload, "approval_wait_ms", kDefaultWaitMs);
  // A payload value of -5 becomes 0, and 1000000 becomes 900000.
  return std::clamp(wait, 0, kMaxWaitMs);
}

platform::Task<json::object> runtime_wait_for_tool_approval(std::string book_root, std::string session_id,
                                                            std::string approval_id, std::int32_t wait_ms,
                                                            std::shared_ptr<ScrivelSessionBinding> binding) {
  auto path = session_journal_path(book_root, session_id);
  // The steady clock keeps the limit unaffected by changes of the system time. A negative wait
  // acts as 0: one read, then the answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
  for (;;) {
    // A live event added while the journal is being read must not be missed: compare the count after it.
    auto seen = binding ? binding->live_events.size() : 0;
    auto event = co_await latest_event(path, approval_id);
    // Tested before the deadline, so a decision found by the last read still counts when the time
    // is already up.
    if (decided(event)) co_return event;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) co_return event;
    if (!binding) {
      // The last sleep is cut to the time left: with 250 ms the sleeps are about 100, 100 and 50
      // ms.
      co_await platform::sleep_ms(std::min(left, kPollMs));
      continue;
    }
    if (binding->live_events.size() != seen) continue;
    auto changed = binding->live_events_changed;
    try {
      co_await platform::with_timeout_void(left, [changed] { return next_change(changed); });
    } catch (const platform::TimeoutError&) {
      // The deadline test of the next round ends the wait after one more read of the journal.
      continue;
    }
  }
}

}  // namespace scrivel
