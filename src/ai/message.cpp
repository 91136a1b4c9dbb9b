/*
 * Converts messages between the kept form and the chat model's form, one function for each
 * direction, each choosing the result by role or kind. Tool calls are converted one by one in
 * order, and the texts are copied into the chat form.
 */
#include "ai/message.hpp"

namespace ai {

namespace oa = transport;

Message Message::from_openai(const oa::ChatCompletionMessageParam& m) {
  std::string text;
  for (const auto& p : m.content) text += p.text;
  switch (m.role) {
    case oa::ChatCompletionMessageParam::Role::System:
      return system(std::move(text));
    case oa::ChatCompletionMessageParam::Role::User:
      return user(std::move(text));
    case oa::ChatCompletionMessageParam::Role::Tool:
      return tool(std::move(text), m.tool_call_id);
    case oa::ChatCompletionMessageParam::Role::Assistant: {
      std::vector<ToolCall> calls;
      calls.reserve(m.tool_calls.size());
      for (const auto& tc : m.tool_calls) calls.push_back(ToolCall::from_openai_tool_call(tc));
      return assistant(std::move(text), std::move(calls));
    }
  }
  // A role that no case returns for ends here, and its text is kept as a user message.
  return user(std::move(text));
}

oa::ChatCompletionMessageParam Message::to_openai() const {
  switch (kind) {
    case Kind::User:
      return oa::user_message(text.str());
    case Kind::System:
      return oa::system_message(text.str());
    case Kind::Tool:
      return oa::tool_message(text.str(), tool_call_id);
    case Kind::Assistant: {
      std::vector<oa::ChatCompletionMessageToolCall> calls;
      calls.reserve(tool_calls.size());
      for (const auto& tc : tool_calls) calls.push_back(tc.to_openai());
      // The text part is added even when the text is empty, so a message that only calls tools has
      // the content "" and not an absent one.
      return oa::assistant_message(oa::MessageContent{oa::text_content_part(text.str())}, std::move(calls));
    }
  }
  return oa::user_message(text.str());
}

}  // namespace ai
