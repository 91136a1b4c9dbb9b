/*
 * Carries id, name and arguments between the agent's tool call and the chat model's form; the
 * argument text is neither parsed nor checked here.
 */
#include "ai/tool_call.hpp"

namespace ai {

ToolCall ToolCall::from_openai_tool_call(const transport::ChatCompletionMessageToolCall& call) {
  return {call.id, call.function.name, call.function.arguments};
}

transport::ChatCompletionMessageToolCall ToolCall::to_openai() const {
  return transport::tool_call(id, name, arguments);
}

ToolCall tool_call(std::string id, std::string name, std::optional<std::string> arguments) {
  return {std::move(id), std::move(name), std::move(arguments)};
}

}  // namespace ai
