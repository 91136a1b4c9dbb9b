#pragma once
// The provider-neutral tool call the agent keeps: id, tool name and the arguments as unparsed JSON text.

#include <optional>
#include <string>

#include "transport/message.hpp"

namespace ai {

struct ToolCall {
  std::string id;
  std::string name;
  std::optional<std::string> arguments;

  static ToolCall from_openai_tool_call(const transport::ChatCompletionMessageToolCall& call);
  transport::ChatCompletionMessageToolCall to_openai() const;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

ToolCall tool_call(std::string id, std::string name, std::optional<std::string> arguments = std::nullopt);

}  // namespace ai
