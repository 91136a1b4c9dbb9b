#pragma once
// Operator approval of held tool calls: which planned calls need an operator, the approval id that names one
// held call, the approval event of a request ("pending") or a decision ("approved", "rejected"), the lookups
// of a request and of the latest approval event among the journal's events, and the bounded wait of a turn
// for the decision. The journal is the only record of an approval; nothing here keeps state.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/journal/records.hpp"

namespace scrivel {

bool runtime_tool_requires_approval(const platform::json::value& call);
// The call's own non-empty approval_id, else "scrivel-approval-" and the first 20 hex digits of the SHA-256
// of "<command id>:<tool>:<index>:<compact arguments>".
std::string runtime_tool_approval_id(std::string_view command_id, const platform::json::value& call,
                                     std::int32_t approval_index);
// The approval event of a call in `state`; an empty tool call id is derived from the index, an empty control
// command id names the event a request.
platform::json::object runtime_tool_approval_event(std::string_view session_id, std::string_view command_id,
                                                   const platform::json::value& call,
                                                   std::int32_t approval_index, std::string_view state,
                                                   std::string_view tool_call_id,
                                                   std::string_view control_command_id,
                                                   std::int64_t created_at);
// The first pending request of the id in journal order, else an empty object.
platform::json::object runtime_tool_approval_request_for_id(const platform::json::array& events,
                                                            std::string_view approval_id);
// The last approval event (request or decision) of the id, else an empty object.
platform::json::object runtime_tool_approval_event_for_id(const platform::json::array& events,
                                                          std::string_view approval_id);
// payload.approval_wait_ms (default 300000) within 0..900000.
std::int32_t runtime_approval_wait_ms(const platform::json::value& command);

// Waits at most `wait_ms` for a decision of the approval and returns the latest approval event of the id
// (the pending request or an empty object when none came in time). The journal is read again whenever the
// binding's live events change, so a decision appended through the binding is seen at once; without a
// binding the journal is read every 100 ms.
platform::Task<platform::json::object> runtime_wait_for_tool_approval(
    std::string book_root, std::string session_id, std::string approval_id, std::int32_t wait_ms,
    std::shared_ptr<ScrivelSessionBinding> binding = nullptr);

}  // namespace scrivel
