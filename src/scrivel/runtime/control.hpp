#pragma once
// The runtime control state of a coding session: for every command of the journal, in journal order, what
// it means for the session's one runtime slot (which turn is active, which wait, and one control decision
// per command). A pure projection of the command records and runtime receipts, recomputed on every request
// and served by GET /v1/code/sessions/<id>/runtime-control.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// The entry's non-empty "action", else its command's non-empty "command", else "prompt".
std::string runtime_control_command_action(const platform::json::value& entry);
// Every action but exactly "steer", "cancel" and "note" starts a turn.
bool runtime_control_turn_starting_action(std::string_view action);
// message, else text, else the packet's string message (even empty), else the packet's text.
std::string runtime_control_command_text(const platform::json::value& command);
platform::json::object runtime_control_command_projection(const platform::json::value& command);
// The latest receipt entry of every command id, later receipts replacing earlier ones.
std::map<std::string, platform::json::object, std::less<>> latest_receipts_by_command_id(
    const platform::json::array& receipts);
// "blocked-invalid", "running", "failed", "completed" or "pending".
std::string runtime_control_lifecycle_status(std::string_view command_id, std::string_view receipt_status);
platform::json::object runtime_control_lifecycle_item(const platform::json::object& entry, std::int64_t index,
                                                      const platform::json::value& receipt);
std::string runtime_control_active_turn_id(const platform::json::array& lifecycle);
std::vector<std::string> runtime_control_pending_turn_ids(const platform::json::array& lifecycle);
platform::json::array runtime_control_decisions(const platform::json::array& commands,
                                                const platform::json::array& lifecycle,
                                                std::string_view active_turn_id,
                                                const std::vector<std::string>& pending_turn_ids);
platform::json::object runtime_control_contract();
platform::json::object runtime_control_state_from_logs(std::string_view session_id,
                                                       std::string_view book_root,
                                                       const platform::json::array& commands,
                                                       const platform::json::array& receipts,
                                                       std::string_view journal_path);
platform::json::object runtime_control_state_compact(const platform::json::value& state);
platform::json::object runtime_control_decision_compact(const platform::json::value& decision);

// The state of the session's active journal (raises the journal's read error).
platform::Task<platform::json::object> runtime_control_payload(std::string session_id, std::string book_root);
// json::write_pretty of that state, written without holding the document: one item at a time is made.
platform::Task<std::string> control_text(std::string session_id, std::string book_root);
// The same state as a runtime turn of `command_id` reads it: no lifecycle item and only that command's
// decision are listed; every count is that of the whole state.
platform::Task<platform::json::object> control_turn_payload(std::string session_id, std::string book_root,
                                                            std::string command_id);
// GET /v1/code/sessions/<id>/runtime-control?book_root=...
platform::Task<void> scrivel_runtime_control(internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
