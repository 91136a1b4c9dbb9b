#pragma once
// One runtime turn of a coding session: it claims the session's next queued command (or takes the one an
// earlier turn left claimed), applies the runtime-control decision and deferred steering, plans bounded
// batches of native tool calls, holds risky calls for the operator, runs the rest inside the book, writes
// the turn's outputs, events and receipt to the journal and answers one "scrivel-runtime-turn" document.
//
// Every caller (the runtime-turn endpoint, the runtime loop, the runtime service) goes through
// runtime_turn_execute, which holds the session's turn mutex from its claim to its receipt, so two
// callers never run one command twice. The intake mutex is held only around the claim append: a turn that
// waits for an operator decision lets the approval control and new commands through.

#include <cstdint>
#include <string>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

class Daemon;

// Runs one runtime turn of `session_id` against `book_root` (the caller's requested root; an empty or
// differing one is answered with the root refusal, nothing read or written). `body` is the request's JSON
// body, from which the turn reads `consumer_id`. Completes with the root refusal, the idle answer or the
// turn answer; raises a failed journal, file, tool-dispatch or model operation, after appending a
// best-effort "runtime-failed" receipt for the claimed command when the failure came after the claim.
// The daemon must outlive the turn.
platform::Task<platform::json::object> runtime_turn_execute(Daemon& daemon, std::string session_id,
                                                            std::string book_root,
                                                            platform::json::value body);

// The work of a turn from its claim on: the cancel control of the command cancels the group and waits until
// `ended`. A turn whose work was cancelled so records nothing more: the cancel records the command's one
// outcome.
struct RuntimeTurnTask {
  std::string command_id;
  platform::TaskGroup group;
  bool ended = false;
  platform::Event ended_signal;
};

// The clean-up of a turn of `command_id`: the binding's active command is cleared only while it still names
// this command, so a turn or handler that set its own meanwhile keeps it.
void turn_release_active_command(ScrivelSessionBinding& binding, const std::string& command_id);

// The "runtime-failed" receipt of a turn that raised after its claim: the turn receipt of an execution
// record with control "runtime-error" and the error's text as its message.
platform::json::object turn_error_receipt(const std::string& session_id, const std::string& book_root,
                                          const platform::json::object& claim_item,
                                          const std::string& consumer_id, const std::string& error_text,
                                          const platform::json::array& events, std::int64_t now);

// The execution record of a turn whose command's cancel ended its work: not accepted, cancelled, control
// "cancelled".
platform::json::object turn_cancelled_execution(const std::string& session_id, const std::string& command_id);

// The execution record of a turn that ran its planner steps (26 members in their fixed order).
struct TurnExecution {
  bool accepted = false;
  std::string session_id;
  std::string command_id;
  bool web_search = false;
  std::string command_kind;
  bool waiting_approval = false;
  platform::json::object control_decision;
  platform::json::object plan;
  platform::json::array planner_steps;
  std::int32_t step_limit = 8;
  platform::json::array tool_results;
  platform::json::array test_results;
  platform::json::array test_events;
  platform::json::array eval_results;
  platform::json::array eval_events;
  platform::json::array commit_results;
  platform::json::array commit_events;
  platform::json::array review_receipts;
  platform::json::array review_events;
  platform::json::array deferred_steering;
  platform::json::object approval;
  platform::json::array events;
};
// Takes the turn by value: a caller done with it moves it in, and its lists are moved, not copied.
platform::json::object turn_execution_record(TurnExecution turn);

// The tool acceptance of a turn's planner steps: a failed plan fails it, a model-planned turn needs its
// model acceptance, any other turn needs every tool result accepted.
bool turn_tools_accepted(const platform::json::value& command, const platform::json::array& planner_steps,
                         const platform::json::array& tool_results);

}  // namespace scrivel
