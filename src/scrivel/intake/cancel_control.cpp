// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include <exception>
#include <optional>

#include "scrivel/http/daemon.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/intake/control_event.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/proofs/receipts.hpp"
#include "scrivel/runtime/turn.hpp"
#include "scrivel/runtime/turn_submit.hpp"

namespace json = platform::json;

namespace scrivel {

// Looks at the top level of the body first, then in its payload. An empty or missing top-level
// value falls through, so {"target_command_id":"","payload":{"target_command_id":"c1"}} gives
// "c1". The result is "" when neither place has one.
std::string runtime_control_field(const json::value& body, std::string_view key) {
  auto own = scrivel_json_string(body, key, "");
  if (!own.empty()) return own;
  return scrivel_json_string(json_object_field_or_empty(body, "payload"), key, "");
}

// This is the id of the control command itself, taken from its packet; the command it acts on is
// named by target_command_id.
std::string scrivel_command_id(const json::value& body) {
  return scrivel_json_string(json_object_field_or_empty(body, "packet"), "command_id", "");
}

// Filed under the cancelled command: command_id repeats the target, and the control's own id
// stands apart in control_command_id. The event id holds both, so two cancels of one target with
// different control ids get different event ids.
json::object cancelled_event(std::string_view session_id, std::string_view target_command_id,
                             std::string_view control_command_id, std::int64_t created_at) {
  auto out =
      control_event_head("tarnwick-" + safe_session_id(session_id) + "-" + std::string(target_command_id) +
                             "-cancelled-" + std::string(control_command_id),
                         "turn-cancellation", control_command_id);
  out["session_id"] = session_id;
  out["command_id"] = target_command_id;
  out["target_command_id"] = target_command_id;
  out["control_command_id"] = control_command_id;
  put_control_event_close(out, {.lane = "runtime",
                                .kind = "runtime.turn_cancelled",
                                .title = "Request cancelled",
                                .status = "cancelled",
                                .state = "cancelled",
                                .detail = "Tarnwick stopped the active work for this request.",
                                .created_at = created_at});
  return out;
}

// Ends the running work first, then reads the claims again, and records the cancellation if the
// command is still claimed. A control receipt is written even when there was nothing to cancel.
platform::Task<json::object> submit_cancel_control(Daemon& daemon, std::string session_id,
                                                   std::string book_root, json::object body) {
  auto binding = daemon.binding_for_session(session_id);
  if (!book_root.empty() && binding->book_root.empty()) binding->book_root = book_root;
  // Held until the coroutine returns. The runtime claim endpoint takes the same lock, so it cannot
  // claim the next command for this session while the cancel is being settled.
  auto guard = co_await daemon.session_locks.lock(session_id);

  auto claims = co_await daemon.runtime_claim_state_payload(session_id, book_root);
  auto claimed = json_array_items(claims, "claimed_commands");
  json::object active_item;
  // The first claimed command counts as the active one. With none, active stays "" and the rest of
  // the method takes the idle path.
  if (!claimed.empty() && claimed.front().is_object()) active_item = claimed.front().as_object();
  auto active = scrivel_json_string(active_item, "command_id", "");
  auto requested = runtime_control_field(body, "target_command_id");
  // A body without a target cancels whatever is active. One that names a target is refused when
  // nothing is active, since its id then differs from "".
  if (!requested.empty() && requested != active) {
    json::object metadata{{"session_id", session_id},
                          {"requested_target_command_id", requested},
                          {"active_target_command_id", active}};
    scrivel_refuse(409, "Conflict", "Scrivel cancellation does not target the active request", &metadata);
  }

  // A turn that executes the command (one a runtime-turn call or the runtime service runs) is ended here,
  // before the service is stopped, and waited for: a turn so ended records nothing after this, also when
  // the service's stop ends it as well, so the command's one outcome is the cancel's.
  auto turn = binding->runtime_turn_task;
  // A turn working on another command is left running; just this local handle to it is let go.
  if (turn && (active.empty() || turn->command_id != active)) turn.reset();
  if (turn) turn->group.cancel();
  bool interrupted = binding->runtime_service_running;
  if (interrupted && daemon.runtime_service_interrupt) {
    // Caught by hand: however the service ends (its own cancellation included), the cancel goes on.
    try {
      co_await daemon.runtime_service_interrupt(session_id);
    } catch (...) {  // NOLINT(bugprone-empty-catch): how the service ended changes nothing here
    }
  }
  // cancel() does not mean the turn has finished, so its end is awaited. The flag is tested before
  // the first wait and after each wake, so a turn that ended during the interrupt does not block
  // here.
  if (turn) {
    while (!turn->ended) co_await turn->ended_signal.wait();
    interrupted = true;
  }
  if (interrupted) {
    // The work may have settled the command before it was ended: then it has its outcome already.
    claims = co_await daemon.runtime_claim_state_payload(session_id, book_root);
    claimed = json_array_items(claims, "claimed_commands");
    const bool still = !claimed.empty() && claimed.front().is_object() &&
                       scrivel_json_string(claimed.front(), "command_id", "") == active;
    // If c1 was completed just before its turn was stopped, it is now listed as delivered.
    // Clearing active then keeps a second outcome from being written for it, and the answer reads
    // "idle" with interrupted_runtime true.
    if (!still) {
      active_item = json::object{};
      active.clear();
    }
  }

  auto control_id = scrivel_command_id(body);
  json::object cancelled;
  if (!active.empty()) {
    // Read once, so the cancelled event and the receipt carry the same time.
    auto now = daemon.clock->now();
    cancelled = cancelled_event(session_id, active, control_id, now);
    co_await daemon.persist_event(*binding, cancelled);
    co_await append_session_journal(book_root, session_id, "runtime-receipt",
                                    runtime_cancelled_receipt(session_id, book_root, active_item, now));
  }
  auto message = active.empty() ? std::string("Tarnwick found no active Scrivel request to cancel.")
                                : "Tarnwick cancelled request `" + active + "`.";
  auto receipt = runtime_control_receipt(session_id, book_root, body, "cancel", message, daemon.clock->now());
  co_await append_session_journal(book_root, session_id, "runtime-receipt", receipt);
  // Cleared before the session is persisted, so the binding handed over no longer names an active
  // command.
  binding->active_command_id.clear();
  co_await daemon.persist_session(*binding);

  auto out = answer_head("scrivel-cancel-control", true, session_id, book_root);
  out["interrupted_runtime"] = interrupted;
  out["target_command_id"] = active;
  out["status"] = active.empty() ? "idle" : "cancelled";
  out["cancelled_event"] = std::move(cancelled);
  out["control_receipt"] = std::move(receipt);
  co_return out;
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
