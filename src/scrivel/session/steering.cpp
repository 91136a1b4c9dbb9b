/*
 * Builds the events and answers for cancel and steer commands that are settled without running a
 * turn, and carries deferred steering to a later turn. Two predicates match an effect against the
 * command's kind; the execution functions append events to the caller's array and return an answer
 * holding a copy of them. For a later turn, unsettled steering is gathered from the events,
 * attached to that turn's command, and closed with an applied event. Nothing is kept between
 * calls, so what is still pending is worked out from the event list.
 */
#include "scrivel/session/steering.hpp"

#include <string>

#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/tools/events.hpp"

namespace scrivel {

namespace json = platform::json;
using scrivel::journal_forms::text_of;

namespace {

// The shared answer of both idle paths. The events must already hold the new entries, since they
// are copied as they stand at the call.
json::object idle_result(std::string_view session_id, std::string_view command_id, const json::value& command,
                         std::string_view control, std::string_view message, const json::object& decision,
                         const json::array& events) {
  auto out = command_answer_head(true, session_id, command_id);
  out["web_search"] = command_web_search(command);
  out["control"] = control;
  out["message"] = message;
  out["runtime_control_decision"] = decision;
  out["planner_mode"] = "runtime-control";
  out["planner_step_count"] = 0;
  out["model_step_limit"] = 0;
  // Each result list is present though empty, so a reader finds the key without testing for it.
  for (const auto* key : {"tool_results", "test_results", "test_events", "eval_results", "eval_events",
                          "commit_results", "commit_events", "review_receipts", "review_events"})
    out[key] = json::array{};
  out["events"] = events;
  return out;
}

}  // namespace

// Returns the first decision with this id, or an empty object if none matches. Entries that are
// not objects are passed over; one without a command_id reads as "", so it matches only an empty
// id.
json::object runtime_turn_control_decision(const json::value& control_state, std::string_view command_id) {
  for (const auto& decision : json_array_items(control_state, "decisions"))
    if (decision.is_object() && scrivel_json_string(decision, "command_id", "") == command_id)
      return decision.as_object();
  return {};
}

// Kind and effect must agree: a steer command with "drop-cancel" gives false, and so does a cancel
// with "defer-steer".
bool runtime_turn_drops_idle_control(const json::value& command, std::string_view effect) {
  return scrivel_command_kind(command) == "cancel" && effect == "drop-cancel";
}

bool runtime_turn_defers_idle_steer(const json::value& command, std::string_view effect) {
  return scrivel_command_kind(command) == "steer" && effect == "defer-steer";
}

// The success flag changes only the title and the status; the detail is worded alike for both. The
// idle paths pass true and 0, so they close as "done" with 0 tool calls.
json::object runtime_turn_finished_event(std::string_view session_id, std::string_view command_id,
                                         bool success, std::int64_t tool_call_count,
                                         std::int64_t created_at) {
  return scrivel_event(
      session_id, command_id, "runtime", "runtime.turn_finished",
      success ? "Scrivel native runtime turn completed" : "Scrivel native runtime turn failed",
      success ? "done" : "failed",
      "Tarnwick native runtime turn executed " + std::to_string(tool_call_count) + " tool call(s).",
      created_at);
}

// Adds two events to the caller's array, the drop and then the turn's end, both with the same
// time. The answer is built last so that it includes them.
json::object runtime_turn_dropped_control_execution(std::string_view session_id, std::string_view command_id,
                                                    const json::value& command, const json::object& decision,
                                                    json::array& events, std::int64_t created_at) {
  events.emplace_back(scrivel_event(session_id, command_id, "runtime", "cancel_dropped",
                                    "Scrivel cancel dropped", "done",
                                    "Tarnwick dropped cancel command " + std::string(command_id) +
                                        " because no native Scrivel turn was active or pending.",
                                    created_at));
  events.emplace_back(runtime_turn_finished_event(session_id, command_id, true, 0, created_at));
  return idle_result(session_id, command_id, command, "cancel_dropped",
                     "Tarnwick native runtime dropped idle `cancel`", decision, events);
}

json::object runtime_turn_deferred_steer_execution(std::string_view session_id, std::string_view command_id,
                                                   const json::value& command, const json::object& decision,
                                                   json::array& events, std::int64_t created_at) {
  events.emplace_back(runtime_turn_deferred_steer_event(session_id, command_id, command, created_at));
  events.emplace_back(runtime_turn_finished_event(session_id, command_id, true, 0, created_at));
  return idle_result(session_id, command_id, command, "steer_deferred",
                     "Tarnwick native runtime deferred idle `steer` into the next Scrivel turn", decision,
                     events);
}

// One word, steer_applied or steer_dropped, serves as kind, as event and in making the id, so
// these cannot disagree. A dropped steer has status "failed", unlike a dropped cancel, which is
// "done".
json::object runtime_turn_steer_settlement_event(std::string_view session_id, std::string_view command_id,
                                                 const json::value& command, bool applied,
                                                 std::int64_t created_at) {
  std::string kind = applied ? "steer_applied" : "steer_dropped";
  auto text = runtime_turn_prompt_text(command);
  auto out = event_head({.id = turn_event_id(session_id, command_id, kind, created_at),
                         .session_id = session_id,
                         .command_id = command_id,
                         .lane = "runtime",
                         .kind = kind,
                         .event = kind,
                         .title = applied ? "Scrivel steering applied" : "Scrivel steering dropped",
                         .status = applied ? "done" : "failed",
                         .detail = (applied ? "Tarnwick applied steering for command "
                                            : "Tarnwick could not apply steering for command ") +
                                   std::string(command_id) + "."});
  put_steering_close(out, text, applied ? "applied" : "dropped", created_at);
  return out;
}

json::array runtime_turn_pending_deferred_steering(const json::array& events) {
  json::array items;
  for (const auto& event : events) {
    auto command_id = text_of<&EventHead::command_id>(event);
    // Without a command id the steer could not be matched to a settlement, so it is left out.
    if (text_of<&EventHead::kind>(event) != "steer_deferred" || command_id.empty()) continue;
    if (runtime_turn_deferred_steer_settled(events, command_id)) continue;
    const auto* string_text = event.as_object().if_contains("steering_text");
    // A steering_text that is a string wins even when empty; content is used only if it is absent
    // or of another type.
    auto text = string_text && string_text->is_string() ? std::string(string_text->as_string())
                                                        : scrivel_json_string(event, "content", "");
    json::object item;
    item["command_id"] = command_id;
    item["steering_text"] = text;
    const auto* created = event.as_object().if_contains("created_at");
    // A created_at that is not a number becomes "", so the key is still there but its type must be
    // checked before use.
    item["created_at"] = created && created->is_number() ? *created : json::value("");
    item["source_event_id"] = text_of<&EventHead::id>(event);
    items.emplace_back(std::move(item));
  }
  return items;
}

json::object runtime_turn_command_with_deferred_steering(const json::object& command,
                                                         const json::array& items) {
  // With nothing pending the command is returned as it is, and no deferred_steering key is added.
  if (items.empty()) return command;
  return json_object_with_field(command, "deferred_steering", items);
}

// The event belongs to the steer, not to the turn: command_id is the steer's, the same id the
// pending scan asks about, and the turn's goes in applied_to_command_id.
json::object runtime_turn_applied_deferred_steer_event(std::string_view session_id,
                                                       std::string_view command_id, const json::value& item,
                                                       std::int64_t created_at) {
  auto steer_id = scrivel_json_string(item, "command_id", "");
  auto text = scrivel_json_string(item, "steering_text", "");
  json::object out;
  // Both command ids go into the id, so one steer applied to two turns gives two ids. With session
  // "a/b", steer c1, turn c2 and time 5 it is "tarnwick-a_b-c1-steer_applied-c2-5".
  out["id"] = "tarnwick-" + safe_session_id(session_id) + "-" + steer_id + "-steer_applied-" +
              std::string(command_id) + "-" + std::to_string(created_at);
  out["protocol"] = "scrivel.v1";
  out["session_id"] = session_id;
  out["command_id"] = steer_id;
  out["applied_to_command_id"] = command_id;
  out["lane"] = "runtime";
  out["kind"] = "steer_applied";
  out["event"] = "steer_applied";
  out["title"] = "Scrivel steering applied";
  out["status"] = "done";
  out["detail"] = "Tarnwick applied deferred steering from command " + steer_id + " to turn " +
                  std::string(command_id) + ".";
  put_steering_close(out, text, "applied", created_at);
  return out;
}

}  // namespace scrivel
