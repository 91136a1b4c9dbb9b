#pragma once
// The provider-neutral chat request in the Chat Completions shape that every caller builds and hands to the
// front door. Its JSON form is the body of OpenAI-compatible requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "transport/message.hpp"

namespace transport {

struct CompletionUsageParam {
  bool include = false;
  platform::json::value to_json() const;
};
CompletionUsageParam usage(bool include);

struct ChatCompletionStreamOptionsParam {
  std::optional<bool> include_obfuscation;
  std::optional<bool> include_usage;
  platform::json::value to_json() const;
};
ChatCompletionStreamOptionsParam stream_options(std::optional<bool> include_obfuscation = std::nullopt,
                                                std::optional<bool> include_usage = std::nullopt);

enum class ChatCompletionReasoningEffort { None, Minimal, Low, Medium, High, XHigh };
std::string_view chat_completion_reasoning_effort_text(ChatCompletionReasoningEffort e);
platform::json::value to_json(ChatCompletionReasoningEffort e);

struct ResponseFormatJsonSchema {
  std::string name;
  std::optional<std::string> description;
  platform::json::object schema;
  std::optional<bool> strict;
  platform::json::value to_json() const;
};

struct ResponseFormat {
  enum class Kind { Text, JsonSchema, JsonObject };
  Kind kind = Kind::Text;
  ResponseFormatJsonSchema json_schema;  // JsonSchema only

  static ResponseFormat text() { return {Kind::Text, {}}; }
  static ResponseFormat json_object() { return {Kind::JsonObject, {}}; }
  static ResponseFormat schema(ResponseFormatJsonSchema s) { return {Kind::JsonSchema, std::move(s)}; }
  platform::json::value to_json() const;
};

struct Request {
  std::string model;
  std::vector<ChatCompletionMessageParam> messages;
  std::vector<ChatCompletionToolParam> tools;
  std::optional<CompletionUsageParam> usage;
  std::optional<std::string> user;
  std::optional<std::int32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<ChatCompletionReasoningEffort> reasoning_effort;
  std::optional<ResponseFormat> response_format;
  std::optional<bool> stream;
  std::optional<ChatCompletionStreamOptionsParam> stream_options;
  // Messages whose texts the caller keeps alive and unchanged until the call has ended (the agent's
  // conversation), written after `messages` as the messages they stand for. A request usually carries one
  // of the two.
  std::vector<ChatCompletionMessageView> message_views;

  // `messages` when there are no views; else `messages` and the views made into messages, held in `storage`.
  // For the transports that convert the history into another API's shape.
  const std::vector<ChatCompletionMessageParam>& chat_messages(
      std::vector<ChatCompletionMessageParam>& storage) const;

  // Always a JSON object, keys in the field order, absent members left out.
  platform::json::value to_json() const;
  // The compact text of to_json() with `overrides` set on it (a member the request has is replaced in place,
  // the others follow in their order), written from the members into one string of the exact size: the
  // history is not copied into a JSON value first.
  std::string to_json_text(const platform::json::object& overrides = {}) const;
};

// The optional members of `chat_completion`, in the field order (designated initialisers keep calls
// readable).
struct ChatCompletionOptions {
  std::vector<ChatCompletionToolParam> tools = {};
  std::optional<CompletionUsageParam> usage = std::nullopt;
  std::optional<std::string> user = std::nullopt;
  std::optional<std::int32_t> max_tokens = std::nullopt;
  std::optional<double> temperature = std::nullopt;
  std::optional<ChatCompletionReasoningEffort> reasoning_effort = std::nullopt;
  std::optional<ResponseFormat> response_format = std::nullopt;
  std::optional<bool> stream = std::nullopt;
  std::optional<ChatCompletionStreamOptionsParam> stream_options = std::nullopt;
};
Request chat_completion(std::string model, std::vector<ChatCompletionMessageParam> messages,
                        ChatCompletionOptions options = {});

}  // namespace transport
