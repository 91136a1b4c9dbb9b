#pragma once
// The provider-neutral message the agent keeps: one text per message, no parts, names or cache marks. It has
// no JSON form of its own: it is stored and sent through the chat model (`to_openai` then the chat writer;
// the chat reader then `from_openai`).

#include <string>
#include <vector>

#include "ai/shared_text.hpp"
#include "ai/tool_call.hpp"
#include "transport/message.hpp"

namespace ai {

struct Message {
  enum class Kind { User, System, Assistant, Tool };
  Kind kind = Kind::User;
  SharedText text;                   // shared with the event it was rebuilt from
  std::vector<ToolCall> tool_calls;  // Assistant only
  std::string tool_call_id;          // Tool only

  static Message user(std::string content) { return {Kind::User, std::move(content), {}, {}}; }
  static Message system(std::string content) { return {Kind::System, std::move(content), {}, {}}; }
  static Message assistant(std::string content, std::vector<ToolCall> calls = {}) {
    return {Kind::Assistant, std::move(content), std::move(calls), {}};
  }
  static Message tool(SharedText content, std::string tool_call_id) {
    return {Kind::Tool, std::move(content), {}, std::move(tool_call_id)};
  }

  // The message's text, for every case.
  const std::string& content() const { return text.str(); }

  // Joins the content parts with nothing between them; names and cache marks are dropped.
  static Message from_openai(const transport::ChatCompletionMessageParam& m);
  transport::ChatCompletionMessageParam to_openai() const;
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace ai
