#pragma once
// The records of the Responses API as the Codex transport uses them: the request body, its input items, the
// output items of a reply and their content parts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "transport/json_path.hpp"

namespace transport::responses {

enum class ContentType { InputText, OutputText, Text };
platform::json::value to_json(ContentType t);
ContentType content_type_from_json(const platform::json::value& v, const JsonPath& path = {});

struct ContentPart {
  ContentType type_ = ContentType::InputText;
  std::string text;

  static ContentPart make(ContentType type, std::string text) { return {type, std::move(text)}; }
  platform::json::value to_json() const;
  static ContentPart from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// An input item of a request (written only).
struct ResponseInputItem {
  enum class Kind { Message, FunctionCall, FunctionCallOutput };
  Kind kind = Kind::Message;
  std::string role;                  // Message
  std::vector<ContentPart> content;  // Message
  std::string call_id;               // FunctionCall, FunctionCallOutput
  std::string name;                  // FunctionCall
  std::string arguments;             // FunctionCall: JSON text
  std::string output;                // FunctionCallOutput

  static ResponseInputItem message(std::string role, std::vector<ContentPart> content);
  static ResponseInputItem function_call(std::string call_id, std::string name, std::string arguments);
  static ResponseInputItem function_call_output(std::string call_id, std::string output);
  platform::json::value to_json() const;
  friend bool operator==(const ResponseInputItem&, const ResponseInputItem&) = default;
};

// An output item of a reply (read only): a message or a function call.
struct ResponseItem {
  enum class Kind { Message, FunctionCall };
  Kind kind = Kind::Message;
  std::string role;                      // Message
  std::vector<ContentPart> content;      // Message
  std::string call_id, name, arguments;  // FunctionCall

  static ResponseItem from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ResponseItem&, const ResponseItem&) = default;
};

struct ResponsesRequest {
  std::string model;
  std::vector<ResponseInputItem> input;
  std::string instructions;
  std::vector<platform::json::object> tools;
  std::string tool_choice;
  std::optional<bool> stream;
  std::optional<std::string> reasoning_effort;  // written as "reasoning": {"effort": ...}
  std::optional<bool> store;

  static ResponsesRequest make(std::string model, std::vector<ResponseInputItem> input,
                               std::string instructions, std::vector<platform::json::object> tools,
                               std::string tool_choice,
                               std::optional<std::string> reasoning_effort = std::nullopt,
                               std::optional<bool> stream = std::nullopt,
                               std::optional<bool> store = std::nullopt);
  platform::json::value to_json() const;
};

// A message item with one part: input_text for the role "user" exactly, output_text for any other role.
ResponseInputItem message_input(std::string role, std::string text);

}  // namespace transport::responses
