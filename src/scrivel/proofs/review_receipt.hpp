#pragma once
// Review receipts: the operator's "accept" or "reject" of a session's result, written by the turn that
// carries out the command to wiki/reviews/scrivel/<session>/(accept|reject)-<command>.json, and the
// "receipt.<decision>" event (lane "review") that announces it.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// Writes the receipt and answers a list holding it; raises the write's error. "reject" is a rejection,
// every other word an acceptance.
platform::Task<platform::json::array> runtime_turn_review_receipts(std::string session_id,
                                                                   std::string book_root,
                                                                   platform::json::value command,
                                                                   std::string decision,
                                                                   std::int64_t recorded_at);
std::string runtime_turn_review_receipt_relative_path(std::string_view session_id,
                                                      std::string_view command_id, std::string_view decision);
// The first non-empty "context_path" of the body, its payload, its packet; else the packet's "path".
std::string runtime_turn_context_path(const platform::json::value& command);
std::string runtime_turn_review_detail(std::string_view decision, std::string_view context_path);
platform::json::object runtime_turn_review_receipt_event(std::string_view session_id,
                                                         std::string_view command_id,
                                                         const platform::json::value& command,
                                                         const platform::json::value& receipt,
                                                         std::string_view decision, std::int64_t created_at);

}  // namespace scrivel
