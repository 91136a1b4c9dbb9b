#pragma once
// What a runtime turn reads off its claimed command and the runtime-control state before it plans: the
// command's kind, whether it may search the web, the control decision naming it, and the execution record
// that settles a command whose body fails validation.

#include <cstdint>
#include <string>

#include "platform/json/value.hpp"

namespace scrivel {

// The command's `command` member; "prompt" when it is absent or no string.
std::string turn_command_kind(const platform::json::value& command);
// The command's boolean `web_search`, else its payload's, else false.
bool turn_web_search(const platform::json::value& command);
// The first of the control state's `decisions` whose `command_id` is the command id; empty when none is.
platform::json::object runtime_turn_control_decision(const platform::json::value& control_state,
                                                     const std::string& command_id);
// The execution record of a command whose body failed validation: never accepted, control "invalid".
platform::json::object turn_invalid_execution(const std::string& session_id, const std::string& command_id,
                                              bool web_search, const platform::json::value& validation,
                                              const platform::json::array& tool_results,
                                              const platform::json::array& events);
// The refusal text of a failed validation: its `message`, else "Invalid Scrivel command".
std::string turn_invalid_message(const platform::json::value& validation);

// The runtime.turn_started event of a turn that claimed the command for native tool work.
platform::json::object turn_started_event(const std::string& session_id, const std::string& command_id,
                                          std::int64_t now);
// The runtime.turn_invalid event carrying the validation's refusal text.
platform::json::object turn_invalid_event(const std::string& session_id, const std::string& command_id,
                                          const platform::json::value& validation, std::int64_t now);

}  // namespace scrivel
