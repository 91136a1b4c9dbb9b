/*
 * Builds the Codex request body from a chat request. The message list is walked twice: once for
 * the system texts, which become the instructions, and once for the other messages, which become
 * input items in their order. Tools are reshaped separately, and codex_responses_request puts the
 * pieces together.
 */
#include "transport/responses_conversion.hpp"

#include "oauth/codex/instructions.hpp"
#include "transport/errors.hpp"

namespace transport {

namespace json = platform::json;
using responses::ResponseInputItem;

std::string extract_text_content(const MessageContent& content) {
  std::string out;
  for (const auto& p : content) {
    // The test is on the text so far, not on the position: parts "", "a", "b", "" give "a\nb\n",
    // so leading empty parts vanish while a later one still adds a line feed.
    if (out.empty()) {
      out = p.text;
    } else {
      out += '\n';
      out += p.text;
    }
  }
  return out;
}

std::string extract_system_instructions(const std::vector<ChatCompletionMessageParam>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!m.is_system()) continue;
    std::string text = extract_text_content(m.content);
    auto trimmed = trim_blank(text);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += trimmed;
  }
  return out;
}

std::vector<ResponseInputItem> convert_messages_to_input(
    const std::vector<ChatCompletionMessageParam>& messages) {
  std::vector<ResponseInputItem> items;
  for (const auto& m : messages) {
    switch (m.role) {
      case ChatCompletionMessageParam::Role::System:
        break;
      case ChatCompletionMessageParam::Role::User:
        items.push_back(ResponseInputItem::message(
            "user",
            {responses::ContentPart{responses::ContentType::InputText, extract_text_content(m.content)}}));
        break;
      case ChatCompletionMessageParam::Role::Assistant: {
        std::string text = extract_text_content(m.content);
        // An assistant turn that only calls tools gets no message item. The calls follow the text,
        // and a call without arguments is given {}, while an empty string stays empty.
        if (!text.empty()) items.push_back(responses::message_input("assistant", std::move(text)));
        for (const auto& tc : m.tool_calls)
          items.push_back(ResponseInputItem::function_call(tc.id, tc.function.name,
                                                           tc.function.arguments.value_or("{}")));
        break;
      }
      case ChatCompletionMessageParam::Role::Tool:
        items.push_back(
            ResponseInputItem::function_call_output(m.tool_call_id, extract_text_content(m.content)));
        break;
    }
  }
  return items;
}

std::vector<json::object> convert_tools_to_responses_api(const std::vector<ChatCompletionToolParam>& tools) {
  std::vector<json::object> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    json::object obj;
    obj["type"] = "function";
    // The function's members go directly on the tool object, next to "type", not under a nested
    // "function" member.
    obj["name"] = t.function.name;
    obj["description"] = t.function.description;
    obj["parameters"] = t.function.parameters;
    out.push_back(std::move(obj));
  }
  return out;
}

responses::ResponsesRequest codex_responses_request(const model::Model& model, const Request& request) {
  std::vector<ChatCompletionMessageParam> storage;
  // The reference may point into storage, which therefore has to live as long as messages is used.
  const auto& messages = request.chat_messages(storage);
  std::string instructions = extract_system_instructions(messages);
  if (instructions.empty()) instructions = std::string(oauth::codex::base_instructions());
  std::optional<std::string> effort;
  if (request.reasoning_effort)
    effort = std::string(chat_completion_reasoning_effort_text(*request.reasoning_effort));
  // The name comes from the model, not from request.model; of the request's options just the tools
  // and the reasoning effort go in.
  return responses::ResponsesRequest::make(
      model.model_name, convert_messages_to_input(messages), std::move(instructions),
      convert_tools_to_responses_api(request.tools), "auto", std::move(effort), true, false);
}

}  // namespace transport
