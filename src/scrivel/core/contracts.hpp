#pragma once
// The contract documents the coding-session API publishes about itself: the native command execution policy
// (tools, required outputs and expected events per action), the conversation ownership and runtime evidence
// rules, the executable-book lifecycle, and the fingerprint of the whole capability surface. Every document
// is constant, built anew on each call with a fixed member order; the order is part of the contract and
// enters the fingerprint.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace scrivel::core {

// Policies of one action text (exact match; any text naming no action takes the last row of its table).
std::vector<std::string> native_command_tool_sequence(std::string_view action);
std::vector<std::string> native_command_required_outputs(std::string_view action);
std::vector<std::string> native_command_expected_events(std::string_view action);

platform::json::object native_command_action_sequence_row(std::string_view action);
platform::json::array native_command_action_sequence_rows();
platform::json::object native_command_action_events_row(std::string_view action);
platform::json::object native_command_action_outputs_row(std::string_view action);
platform::json::object native_command_execution_contract_json();

platform::json::object conversation_ownership_contract_json();
platform::json::object runtime_evidence_required_event_mapping(std::string_view required_event,
                                                               std::string_view satisfies);
platform::json::object runtime_evidence_contract_json();

std::vector<std::string> executable_book_lifecycle_steps();
platform::json::object executable_book_lifecycle_step(std::string_view id, std::string_view owner,
                                                      std::string_view purpose,
                                                      const std::vector<std::string>& evidence);
platform::json::object executable_book_lifecycle_contract_json();

// The 28 entries "key=value" joined by line feeds (lists one item per line, documents as compact JSON), and
// its SHA-256 in lower-case hex.
std::string native_capability_surface_fingerprint_source();
std::string native_capability_surface_fingerprint();

}  // namespace scrivel::core
