#pragma once
// The closed vocabularies of a coding session's journal: runtime event names, event lanes, command actions
// and the runtime tools. Every list is returned fresh in its published order (the order is part of the
// contract); membership is exact and case-sensitive.

#include <string>
#include <string_view>
#include <vector>

namespace scrivel::core {

inline constexpr std::string_view protocol = "scrivel.v1";
inline constexpr std::string_view runtime_tools_contract = "scrivel-runtime-tools.v1";
inline constexpr std::string_view event_lanes_contract = "scrivel-event-lanes.v1";
inline constexpr std::string_view runtime_event_names_contract = "scrivel-runtime-event-names.v1";
inline constexpr std::string_view command_actions_contract = "scrivel-command-actions.v1";

std::vector<std::string> runtime_event_names();
std::vector<std::string> event_lanes();
// The 14 actions a client is told about; the supported list adds "note" after them.
std::vector<std::string> command_advertised_actions();
std::vector<std::string> command_supported_actions();

bool command_action_is_test(std::string_view action);
bool command_action_is_eval(std::string_view action);
bool command_action_is_tool_approval(std::string_view action);
bool command_action_is_prompt_or_steer(std::string_view action);
bool command_action_is_review_decision(std::string_view action);

std::vector<std::string> runtime_tool_names();
// The tools every native runtime provides, in their own order.
std::vector<std::string> runtime_tool_native_required_tools();

std::string journal_contract_id();
std::string conversation_kind();
std::string conversation_turn_kind();

}  // namespace scrivel::core
