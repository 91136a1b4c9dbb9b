#pragma once
// Continuation checkpoints: the runtime.turn_checkpointed event a turn journals with an approval request, so
// that a later turn of the same command resumes at the held call instead of planning again; the lookup of a
// command's latest checkpoint and the test that it still points at the very call it held.

#include <cstdint>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

platform::json::object runtime_continuation_event(
    std::string_view session_id, std::string_view command_id, const platform::json::object& plan,
    const platform::json::array& planner_steps, const platform::json::array& tool_results,
    const platform::json::array& step_results, const platform::json::object& approval,
    std::int32_t step_index, std::int32_t tool_index, std::int64_t created_at);
// The command's last checkpoint with a non-empty approval id, else an empty object.
platform::json::object runtime_continuation_for_command(const platform::json::array& events,
                                                        std::string_view command_id);
bool runtime_continuation_is_active(const platform::json::value& checkpoint);

}  // namespace scrivel
