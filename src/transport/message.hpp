#pragma once
// The chat message vocabulary the whole system speaks: messages in the Chat Completions shape, their content
// as text parts with an optional prompt-cache mark, the tool calls of an assistant message, and the tools
// offered to a model. Writers leave absent optional members out; readers fail with
// platform::json::DecodeError carrying the path of the offending value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "transport/json_path.hpp"

namespace platform::json {
class TextStream;
}

namespace transport {

// The prompt-cache mark; its only case is Ephemeral.
struct CacheControl {
  enum class Kind { Ephemeral };
  Kind kind = Kind::Ephemeral;

  platform::json::value to_json() const;
  static CacheControl from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};

// One content part; its only case is Text.
struct ChatCompletionContentPartParam {
  std::string text;
  std::optional<CacheControl> cache_control;

  platform::json::value to_json() const;
  static ChatCompletionContentPartParam from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionContentPartParam&,
                         const ChatCompletionContentPartParam&) = default;
};

// Message content: always an array of parts in memory.
using MessageContent = std::vector<ChatCompletionContentPartParam>;

struct ChatCompletionMessageToolCallFunction {
  std::optional<std::string> arguments;  // JSON text exactly as the model produced it; never parsed here
  std::string name;

  platform::json::value to_json() const;
  static ChatCompletionMessageToolCallFunction from_json(const platform::json::value& v,
                                                         const JsonPath& path = {});
  friend bool operator==(const ChatCompletionMessageToolCallFunction&,
                         const ChatCompletionMessageToolCallFunction&) = default;
};

struct ChatCompletionMessageToolCall {
  std::string id;
  ChatCompletionMessageToolCallFunction function;

  platform::json::value to_json() const;
  static ChatCompletionMessageToolCall from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionMessageToolCall&,
                         const ChatCompletionMessageToolCall&) = default;
};

// One chat message. `role` selects the case; members a case does not have stay empty (`name` only for System,
// User and Assistant; `tool_calls` only for Assistant; `tool_call_id` only for Tool).
struct ChatCompletionMessageParam {
  enum class Role { System, User, Assistant, Tool };
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::vector<ChatCompletionMessageToolCall> tool_calls;
  std::string tool_call_id;

  bool is_system() const { return role == Role::System; }
  bool is_user() const { return role == Role::User; }
  bool is_assistant() const { return role == Role::Assistant; }
  bool is_tool() const { return role == Role::Tool; }

  platform::json::value to_json() const;
  // The text of to_json(), written member by member without building the value.
  void write_json(platform::json::TextStream& w) const;
  static ChatCompletionMessageParam from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionMessageParam&, const ChatCompletionMessageParam&) = default;
};

// A tool call of a message view; its texts are kept elsewhere.
struct ToolCallView {
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> arguments;
};

// A chat message whose texts are kept elsewhere (the events of a conversation), so a request body is written
// from the history where it is instead of from a copy: one text part, cache-marked or not, and no name.
// Written exactly as the message `to_param()` gives.
struct ChatCompletionMessageView {
  using Role = ChatCompletionMessageParam::Role;
  Role role = Role::User;
  std::string_view text;
  bool cache_mark = false;
  std::span<const ToolCallView> tool_calls;  // Assistant only
  std::string_view tool_call_id;             // Tool only
  // When not empty: the message's compact JSON text, as `json_text` gives it, kept from an earlier request.
  // `write_json` puts it in place as it stands unless the message carries a cache mark.
  std::string_view written = {};

  // The message it stands for, texts copied.
  ChatCompletionMessageParam to_param() const;
  void write_json(platform::json::TextStream& w) const;
  // The compact JSON text `write_json` writes without a cache mark.
  std::string json_text() const;
};

struct FunctionDefinition {
  std::string name;
  std::string description;
  platform::json::value parameters;  // the JSON Schema of the arguments, written unchanged
  std::optional<bool> strict;

  platform::json::value to_json() const;
  friend bool operator==(const FunctionDefinition&, const FunctionDefinition&) = default;
};

// A tool offered to the model; its only case is Function.
struct ChatCompletionToolParam {
  FunctionDefinition function;

  platform::json::value to_json() const;
  friend bool operator==(const ChatCompletionToolParam&, const ChatCompletionToolParam&) = default;
};

// The role of a streamed delta.
enum class ChatCompletionRole { Developer, System, User, Assistant, Tool };
std::string_view to_string(ChatCompletionRole role);
platform::json::value to_json(ChatCompletionRole role);
ChatCompletionRole chat_completion_role_from_json(const platform::json::value& v, const JsonPath& path = {});

// The role of a reply message: always assistant.
enum class ChatCompletionMessageRole { Assistant };
platform::json::value to_json(ChatCompletionMessageRole role);

// Anything that becomes message content: a text, an array of parts (copied), or one part.
struct ToChatCompletionMessageParamContent {
  MessageContent parts;
  ToChatCompletionMessageParamContent(std::string_view text);  // NOLINT(implicit)
  ToChatCompletionMessageParamContent(const char* text)
      : ToChatCompletionMessageParamContent(std::string_view(text)) {}
  ToChatCompletionMessageParamContent(const std::string& text)
      : ToChatCompletionMessageParamContent(std::string_view(text)) {}
  ToChatCompletionMessageParamContent(MessageContent content) : parts(std::move(content)) {}
  ToChatCompletionMessageParamContent(ChatCompletionContentPartParam part) : parts{std::move(part)} {}
};
MessageContent to_chat_completion_message_param_content(ToChatCompletionMessageParamContent content);

// Constructors.
ChatCompletionMessageParam system_message(ToChatCompletionMessageParamContent content,
                                          std::optional<std::string> name = std::nullopt);
ChatCompletionMessageParam user_message(ToChatCompletionMessageParamContent content,
                                        std::optional<std::string> name = std::nullopt);
ChatCompletionMessageParam assistant_message(
    std::optional<ToChatCompletionMessageParamContent> content = std::nullopt,
    std::vector<ChatCompletionMessageToolCall> tool_calls = {},
    std::optional<std::string> name = std::nullopt);
ChatCompletionMessageParam tool_message(ToChatCompletionMessageParamContent content,
                                        std::string tool_call_id);
ChatCompletionContentPartParam text_content_part(std::string text,
                                                 std::optional<CacheControl> cache_control = std::nullopt);
ChatCompletionMessageToolCall tool_call(std::string id, std::string function_name,
                                        std::optional<std::string> arguments = std::nullopt);
ChatCompletionToolParam tool(std::string name, std::string description, platform::json::value parameters,
                             std::optional<bool> strict = std::nullopt);

// Writes `content` into `obj` by the content rule: no key for zero parts, a plain string for one unmarked
// part, else the array of written parts.
void content_parts_to_json(const MessageContent& content, platform::json::object& obj);
platform::json::value content_parts_array(const MessageContent& content);

}  // namespace transport
