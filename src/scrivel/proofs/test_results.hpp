#pragma once
// The test results of a turn: one journal-ready "test_result" record (lane "test") per roza_check execution,
// stating whether the book's checks passed, with the exit status, target and checker output. Pure.

#include <cstdint>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

platform::json::array runtime_turn_test_results(std::string_view session_id, std::string_view book_root,
                                                const platform::json::value& command,
                                                const platform::json::array& executions,
                                                std::int64_t created_at);

}  // namespace scrivel
