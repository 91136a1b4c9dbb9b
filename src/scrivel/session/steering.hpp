#pragma once
// Steering and idle control settlement: a claimed cancel with no turn to stop is dropped and a claimed steer
// with no turn to receive it is deferred, each without running a tool; deferred steering that no later
// settlement closed is collected for the next turn-starting command and settled by an applied event.
// Everything here is pure; the caller reads the clock and journals the events.

#include <cstdint>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// The first decision of the control state for the command id, else an empty object.
platform::json::object runtime_turn_control_decision(const platform::json::value& control_state,
                                                     std::string_view command_id);
bool runtime_turn_drops_idle_control(const platform::json::value& command, std::string_view effect);
bool runtime_turn_defers_idle_steer(const platform::json::value& command, std::string_view effect);
// The runtime.turn_finished event of a turn that ran `tool_call_count` calls.
platform::json::object runtime_turn_finished_event(std::string_view session_id, std::string_view command_id,
                                                   bool success, std::int64_t tool_call_count,
                                                   std::int64_t created_at);
// The idle settlements: append their two events to `events` and return the idle control turn result.
platform::json::object runtime_turn_dropped_control_execution(
    std::string_view session_id, std::string_view command_id, const platform::json::value& command,
    const platform::json::object& decision, platform::json::array& events, std::int64_t created_at);
platform::json::object runtime_turn_deferred_steer_execution(
    std::string_view session_id, std::string_view command_id, const platform::json::value& command,
    const platform::json::object& decision, platform::json::array& events, std::int64_t created_at);
platform::json::object runtime_turn_steer_settlement_event(std::string_view session_id,
                                                           std::string_view command_id,
                                                           const platform::json::value& command, bool applied,
                                                           std::int64_t created_at);
// The deferred steering items of the journal's events that no steer_applied or steer_dropped closed.
platform::json::array runtime_turn_pending_deferred_steering(const platform::json::array& events);
platform::json::object runtime_turn_command_with_deferred_steering(const platform::json::object& command,
                                                                   const platform::json::array& items);
platform::json::object runtime_turn_applied_deferred_steer_event(std::string_view session_id,
                                                                 std::string_view command_id,
                                                                 const platform::json::value& item,
                                                                 std::int64_t created_at);

}  // namespace scrivel
