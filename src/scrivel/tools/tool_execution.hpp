#pragma once
// The records a runtime turn keeps around one planned tool call: the execution body it hands the
// dispatcher, the tool_call event it journals when the call starts, and the execution record of a call the
// operator rejected (recorded, never run). Pure builders: the caller reads the clock.

#include <cstdint>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// {protocol, session_id, book_root, command_id, command_packet, tool, arguments} of the claimed command and
// the planned call; a string `tool` is kept even when empty, else `name`.
platform::json::object runtime_turn_tool_body(const platform::json::value& command,
                                              const platform::json::value& call);

// The "tool_call" event of a planned call at `step` (from 1) and `index` (from 0) of its batch; the
// arguments appear as pretty JSON text.
platform::json::object runtime_turn_tool_call_event(std::string_view session_id, std::string_view command_id,
                                                    const platform::json::value& call, std::int32_t step,
                                                    std::int32_t index, std::string_view planner_mode,
                                                    std::string_view model, std::int64_t created_at);

// The execution record of a rejected call: accepted true, executed false, approval_state "rejected", the
// record members of a run call, a refusal result and the given event.
platform::json::object runtime_rejected_tool_execution(std::string_view session_id,
                                                       std::string_view book_root,
                                                       std::string_view command_id,
                                                       const platform::json::value& call,
                                                       platform::json::value event);

}  // namespace scrivel
