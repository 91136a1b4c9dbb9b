// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include <optional>

#include "scrivel/http/daemon.hpp"
#include "scrivel/intake/approval.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/proofs/receipts.hpp"
#include "scrivel/runtime/turn_submit.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

// Closing kinds only: "tool.approval_requested" is left out, since a request opens an approval
// instead of closing it.
bool is_decision(std::string_view kind) {
  return kind == "tool.approval_approved" || kind == "tool.approval_rejected";
}

// Serves both ways a decision can come too late: no undecided request in the first read, or an
// append whose condition no longer held. The client sees the same 409 in either case.
[[noreturn]] void refuse_not_pending(const std::string& session_id, const std::string& approval_id) {
  json::object metadata{{"session_id", session_id}, {"approval_id", approval_id}};
  scrivel_refuse(409, "Conflict", "Scrivel approval does not target a pending tool call", &metadata);
}

}  // namespace

// Replays the events in order and lets the last matching one win: a pending request fills the
// result, a decision empties it. Request then approval gives an empty object; request, approval,
// request gives the second request. An id that was not requested gives an empty object too, so
// callers cannot tell it from a decided one.
json::object tool_approval_undecided_request(const json::array& events, std::string_view approval_id) {
  json::object request;
  for (const auto& event : events) {
    // An event without approval_id reads as "" here and would match an empty id, which is why the
    // control below refuses an empty one first.
    if (!event.is_object() || scrivel_json_string(event, "approval_id", "") != approval_id) continue;
    auto kind = journal_forms::text_of<&EventHead::kind>(event);
    if (kind == "tool.approval_requested" && scrivel_json_string(event, "state", "") == "pending")
      request = event.as_object();
    else if (is_decision(kind))
      request = json::object{};
  }
  return request;
}

platform::Task<json::object> submit_tool_approval_control(Daemon& daemon, platform::TaskGroup* group,
                                                          std::string session_id, std::string book_root,
                                                          json::object body) {
  auto approval_id = runtime_control_field(body, "approval_id");
  if (approval_id.empty()) scrivel_refuse(400, "Bad Request", "Scrivel tool approval requires approval_id");
  // Held in an optional so the lock can be dropped by hand before the service starts, ahead of the
  // end of the coroutine.
  std::optional<ScrivelSessionLocks::Guard> guard(co_await daemon.session_locks.lock(session_id));

  auto request = tool_approval_undecided_request(journal_daemon_events(*co_await read_session_journal_records(
                                                     session_journal_path(book_root, session_id))),
                                                 approval_id);
  if (scrivel_json_string(request, "approval_id", "").empty()) refuse_not_pending(session_id, approval_id);
  auto target = scrivel_json_string(request, "target_command_id", "");
  auto requested = runtime_control_field(body, "target_command_id");
  // The target may be left out of the body; the one named by the pending request is then used.
  if (!requested.empty() && requested != target)
    scrivel_refuse(409, "Conflict", "Scrivel approval target does not match the pending tool call");

  auto command = scrivel_json_string(body, "command", "");
  // Anything but the exact "approve_tool", a missing command included, is recorded as a rejection.
  std::string state = command == "approve_tool" ? "approved" : "rejected";
  auto tool_call_id = scrivel_json_string(request, "tool_call_id", "");
  // Built from the journaled request, so the body cannot swap the tool or its arguments. The call
  // carries its own approval_id, which the event keeps instead of deriving one from the index, so
  // the 0 passed below does not change the id.
  json::object call{{"approval_id", approval_id},
                    {"tool_call_id", tool_call_id},
                    {"tool", scrivel_json_string(request, "tool", "")},
                    {"arguments", json_object_field_or_empty(request, "arguments")}};
  auto decision = runtime_tool_approval_event(session_id, target, call, 0, state, tool_call_id,
                                              scrivel_command_id(body), daemon.clock->now());

  auto binding = daemon.binding_for_session(session_id);
  if (!book_root.empty() && binding->book_root.empty()) binding->book_root = book_root;
  if (!binding->book_root.empty()) {
    // Another process may decide the same request between the read above and this append: the decision
    // lands only while the request it answers is still the undecided one.
    auto request_id = scrivel_json_string(request, "id", "");
    // The emptiness test is needed beside the id comparison: an empty replay reads its id as "",
    // which would equal the id of a request that has none.
    auto still_pending = [approval_id, request_id](const json::array& replayed) {
      auto current = tool_approval_undecided_request(journal_daemon_events(replayed), approval_id);
      return !current.empty() && scrivel_json_string(current, "id", "") == request_id;
    };
    auto outcome = co_await append_session_journal_outcome(binding->book_root, binding->session_id, "event",
                                                           decision, still_pending);
    if (outcome == AppendOutcome::Refused) refuse_not_pending(session_id, approval_id);
    // Announced after the append, so a waiter woken by the live event can already find the
    // decision in the journal.
    binding->add_live_event(decision);
  }

  auto message = "Tarnwick recorded `" + state + "` for approval `" + approval_id + "`.";
  auto receipt = runtime_control_receipt(session_id, book_root, body, command, message, daemon.clock->now());
  co_await append_session_journal(book_root, session_id, "runtime-receipt", receipt);
  co_await daemon.persist_session(*binding);
  // Decision and receipt are on record by now, so starting the service need not hold up other
  // controls of this session.
  guard.reset();
  auto service = co_await start_runtime_service(daemon, group, session_id, book_root, body);

  auto out = answer_head("scrivel-tool-approval-control", true, session_id, book_root);
  out["approval_id"] = approval_id;
  out["target_command_id"] = target;
  out["state"] = state;
  out["decision_event"] = std::move(decision);
  out["control_receipt"] = std::move(receipt);
  out["service"] = std::move(service);
  co_return out;
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
