#pragma once
// One dispatch for every native tool call (runtime turns, the eval harness and the tool-execute endpoint):
// it picks the tool by its exact name, runs it against the book root and answers the execution record with
// the tool's result and its tool-result event. It writes nothing to the journal; callers record the event.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// {accepted, kind, protocol, owner, session_id, book_root, command_id, tool, arguments, result, event}.
// Raises only what the chosen tool raises.
platform::Task<platform::json::object> execute_tool_call(std::string session_id, std::string book_root,
                                                         platform::json::value call,
                                                         std::int64_t event_stamp);

// Appends what every tool-execution record carries after its own leading members: {kind, protocol, owner,
// session_id, book_root, command_id, tool, arguments, result, event}.
void put_tool_execution(platform::json::object& out, std::string_view session_id, std::string_view book_root,
                        std::string_view command_id, std::string_view tool, platform::json::value arguments,
                        platform::json::value result, platform::json::value event);

// The tool-execute body check: {ok, protocol, session_id, book_root, command_id, tool, missing, message}.
platform::json::object validate_tool_call_body(std::string_view session_id, std::string_view book_root,
                                               const platform::json::value& body);

}  // namespace scrivel
