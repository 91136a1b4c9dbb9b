#pragma once
// The codec between a provider model's chat replies and a turn's planned calls: a reply becomes planned
// calls, the reply and each executed call's result become planner transcript messages, the transcript is
// counted for inspection steps and mutations, a planner step publishes its progress events, and a batch's
// outcome decides whether the batch stops and whether a model-planned turn counts as accepted. Pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace scrivel {

// The supported tool calls of the first choice, else one finish call carrying the reply's text, else none.
platform::json::array runtime_turn_tool_calls_from_model_response(const platform::json::value& completion);
// {role: assistant, content, tool_calls} of the first choice; an empty object without choices.
platform::json::object runtime_turn_model_response_message(const platform::json::value& completion);
bool runtime_turn_model_message_present(const platform::json::value& message);
platform::json::object runtime_turn_model_tool_result_message(const platform::json::value& call,
                                                              const platform::json::value& execution);
// The record's result as indented JSON, cut at 4000 UTF-16 code units with a marker.
std::string runtime_turn_model_tool_result_content(const platform::json::value& execution);
std::int64_t runtime_turn_model_completed_steps(const platform::json::array& transcript);
bool runtime_turn_model_transcript_has_mutation(const platform::json::array& transcript);
platform::json::array runtime_turn_planner_progress_events(std::string_view session_id,
                                                           std::string_view command_id,
                                                           const platform::json::value& plan,
                                                           const platform::json::array& calls,
                                                           std::int32_t step_index, std::int64_t now);
bool runtime_turn_tool_calls_include_finish(const platform::json::array& calls);
// An unaccepted call ends an explicit or built-in batch; a model batch runs on.
bool runtime_turn_stops_tool_batch(const platform::json::value& plan, const platform::json::value& execution);
bool runtime_turn_model_execution_accepted(const platform::json::value& command,
                                           const platform::json::array& executions);

}  // namespace scrivel
