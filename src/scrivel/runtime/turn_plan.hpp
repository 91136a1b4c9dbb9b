#pragma once
// What a runtime turn plans to run: the planned tool call {tool, arguments[, tool_call_id, planner]}, the
// plan record of one planner step, the built-in batch of each command kind (the client's explicit
// runtime_tool_calls win), the identifier of a planned call, and the readers of the claimed command that
// the planner uses (request text, requested model label, step limit; the explicit calls and the requested
// model are read by records.hpp). All of it is pure and total: members of
// the wrong type read as absent.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

inline constexpr std::string_view kScrivelPlannerExplicit = "explicit-tool-calls";
inline constexpr std::string_view kScrivelPlannerFallback = "deterministic-fallback";
inline constexpr std::string_view kScrivelPlannerModel = "model-tool-calls";

// {kind: "scrivel-runtime-turn-planner", protocol, planner_mode, tool_calls, events: []}: the plan of an
// explicit or built-in batch.
platform::json::object turn_plan_record(std::string_view planner_mode, platform::json::array tool_calls);

// The explicit calls, else the built-in batch of the command kind.
platform::json::array runtime_turn_tool_calls(const platform::json::value& command);
// The kinds a provider model plans: "prompt", "steer" and "package".
bool runtime_turn_model_planning_allowed(const platform::json::value& command);
bool runtime_turn_requires_model_planning(const platform::json::value& command);
// The requested model, or "default model".
std::string runtime_turn_requested_model_label(const platform::json::value& command);
// text, else packet.message, else payload.message.
std::string runtime_turn_prompt_text(const platform::json::value& command);
// payload.planner_max_steps (default 8) within 1..20.
std::int32_t runtime_turn_model_max_steps(const platform::json::value& command);
// The call's own non-empty tool_call_id, else "runtime-step-<step>-tool-<index>".
std::string runtime_turn_tool_call_id(const platform::json::value& call, std::int32_t step,
                                      std::int32_t index);
// The arguments of the built-in roza_cmd and roza_check calls of a command.
platform::json::object runtime_turn_roza_cmd_arguments(const platform::json::value& command);
platform::json::object runtime_turn_roza_check_arguments(const platform::json::value& command);

}  // namespace scrivel
