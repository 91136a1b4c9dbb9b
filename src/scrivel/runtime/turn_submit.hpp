#pragma once
// The one-request mutation of interactive clients, POST /v1/code/sessions/<id>/turns: the body is queued as
// a native command first, then a cancel goes to the cancel control, an approval or rejection of a held tool
// call to the tool-approval control, and every other kind starts the session's runtime service. The answer
// bundles the queue response, that second step's document and the full session record.
//
// The controls serialise on the session's mutex, and a decision is appended only while, under the journal's
// lock, its request is still undecided, so two decisions for one held call never both land.

#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// The body's non-empty string member, else the string member of its payload, else empty.
std::string runtime_control_field(const platform::json::value& body, std::string_view key);
// The command id of the body's packet, empty when absent.
std::string scrivel_command_id(const platform::json::value& body);
// The cancelled event of the active request.
platform::json::object cancelled_event(std::string_view session_id, std::string_view target_command_id,
                                       std::string_view control_command_id, std::int64_t created_at);
// The newest request of the approval id in journal order that no decision follows; empty when none.
platform::json::object tool_approval_undecided_request(const platform::json::array& events,
                                                       std::string_view approval_id);

// Cancels the session's active request (the first claimed command): interrupts a running service, journals
// the cancelled event and receipt, then the control receipt; 409 when the body names another target.
platform::Task<platform::json::object> submit_cancel_control(Daemon& daemon, std::string session_id,
                                                             std::string book_root,
                                                             platform::json::object body);
// Records an operator decision for a held tool call and starts the runtime service; 400 without an approval
// id, 409 when the id names no undecided request or the body names another target.
platform::Task<platform::json::object> submit_tool_approval_control(Daemon& daemon,
                                                                    platform::TaskGroup* group,
                                                                    std::string session_id,
                                                                    std::string book_root,
                                                                    platform::json::object body);
// The daemon's runtime service start when it has one; otherwise the service document of a service that was
// not started (the command stays queued). 409 when the session is bound to another book root.
platform::Task<platform::json::object> start_runtime_service(Daemon& daemon, platform::TaskGroup* group,
                                                             std::string session_id, std::string book_root,
                                                             platform::json::object body);

platform::Task<platform::json::object> submit_turn_response(Daemon& daemon, platform::TaskGroup* group,
                                                            std::string session_id,
                                                            platform::json::object body);
// POST /v1/code/sessions/<id>/turns
platform::Task<void> submit_turn(Daemon& daemon, internal::httpx::Request& request,
                                 internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
