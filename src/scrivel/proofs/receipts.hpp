#pragma once
// Runtime receipts: the journal records (record kind "runtime-receipt") that say a consumer claimed,
// finished, failed or cancelled one queued command. Whether a command waits, runs or is resolved is always
// recomputed from the commands and the receipts in journal order. The builders are pure and take the time.

#include <cstdint>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// One claim receipt for the first claimable command of a claim state; none when there is none or its
// command id is empty. The consumer is the request body's string "consumer_id", else "tarnwick-daemon"; the
// claimant (claimant.hpp) is this process.
platform::json::array runtime_claim_receipts(std::string_view session_id, std::string_view book_root,
                                             const platform::json::value& claim_state,
                                             const platform::json::value& request_body, std::int64_t now_ms);
// The "runtime-completed" receipt of an applied control (cancel, tool approval) for a command body.
platform::json::object runtime_control_receipt(std::string_view session_id, std::string_view book_root,
                                               const platform::json::object& command,
                                               std::string_view control, std::string_view message,
                                               std::int64_t now_ms);
// The "runtime-cancelled" receipt of a claim item.
platform::json::object runtime_cancelled_receipt(std::string_view session_id, std::string_view book_root,
                                                 const platform::json::object& claim_item,
                                                 std::int64_t now_ms);
// The receipt a runtime turn writes when it ends, from its claim item and execution object.
platform::json::object runtime_turn_receipt(std::string_view session_id, std::string_view book_root,
                                            const platform::json::object& claim_item,
                                            const platform::json::object& execution,
                                            std::string_view consumer_id, std::int64_t now_ms);
// True for the statuses that resolve a command.
bool runtime_receipt_status_delivered(std::string_view status);

}  // namespace scrivel
