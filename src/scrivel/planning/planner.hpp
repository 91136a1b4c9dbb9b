#pragma once
// The model planning steps of a turn: the first step chooses the planner mode of the command (the selector
// check first, then explicit calls, model planning or the built-in fallback) and, for a model-planned
// command, asks the provider model for a first batch; a follow-up step feeds the model its last reply and
// the results of the batch just run. The planner fails closed: a missing model, a failed call or a reply
// without a usable call gives a failed plan with no calls, never a guessed batch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/loader.hpp"
#include "model/model.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "transport/completion.hpp"
#include "transport/request.hpp"

namespace scrivel {

// payload.planner_timeout_ms (default 60000) within 1000..120000.
std::int32_t runtime_turn_model_timeout_ms(const platform::json::value& command);
// None for the Codex OAuth backend, else the command's planner time-out.
std::optional<std::int32_t> runtime_turn_model_timeout_for_provider(const model::Model& model,
                                                                    const platform::json::value& command);
// The chat request over a transcript (raises when it does not decode into chat messages).
transport::Request runtime_turn_model_plan_request_from_messages(
    std::string model_name, const platform::json::array& transcript,
    std::vector<transport::ChatCompletionToolParam> tools);
transport::Request runtime_turn_model_plan_request(std::string model_name,
                                                   const platform::json::value& command);
platform::Task<transport::ChatCompletion> runtime_turn_model_chat(model::Model model,
                                                                  transport::Request request,
                                                                  platform::json::value command);
platform::json::object runtime_turn_failed_planner_result(const platform::json::value& command,
                                                          std::string_view model, std::string_view message,
                                                          platform::json::object prior_event,
                                                          std::int64_t now);

// The plan of a turn's first step. Raises only what the loader or request building raises.
platform::Task<platform::json::object> runtime_turn_plan_tool_calls(std::shared_ptr<model::Loader> loader,
                                                                    platform::json::object command,
                                                                    std::int64_t now);
// The next plan after a model batch ran: `calls` are the batch's planned calls and `executions` their
// execution records in the same order.
platform::Task<platform::json::object> runtime_turn_model_followup_plan(
    std::shared_ptr<model::Loader> loader, platform::json::object command, platform::json::object previous,
    platform::json::array calls, platform::json::array executions, std::int64_t now);

}  // namespace scrivel
