#pragma once
// The Anthropic Messages protocol: the request body built from a chat request (assistant tool calls as
// tool_use blocks, tool results as tool_result blocks with their tool_use_id), the whole reply, and the
// native stream events folded into the same ChatCompletion as a Chat Completions stream would give.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/json/value.hpp"
#include "transport/completion.hpp"
#include "transport/json_path.hpp"
#include "transport/request.hpp"

namespace transport {

// One content block of a request message: "text", "tool_use" or "tool_result".
struct AnthropicBlock {
  std::string type;
  std::optional<std::string> text;             // text; tool_result content
  std::optional<std::string> id;               // tool_use
  std::optional<std::string> name;             // tool_use
  std::optional<platform::json::value> input;  // tool_use: the parsed arguments object
  std::optional<std::string> tool_use_id;      // tool_result
  platform::json::value to_json() const;
};

struct AnthropicContent {
  enum class Kind { Text, Blocks };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<AnthropicBlock> blocks;
  platform::json::value to_json() const;
};

struct AnthropicMessage {
  std::string role;  // "user" or "assistant"
  AnthropicContent content;
  platform::json::value to_json() const;
};

struct AnthropicTool {
  std::string name;
  std::optional<std::string> description;
  platform::json::value input_schema;
  platform::json::value to_json() const;
};

struct AnthropicRequest {
  std::string model;
  std::int32_t max_tokens = 4096;
  std::vector<AnthropicMessage> messages;
  std::optional<std::string> system;
  std::optional<std::vector<AnthropicTool>> tools;
  std::optional<bool> stream;
  platform::json::value to_json() const;
};

AnthropicRequest convert_to_anthropic_request(const model::Model& model, const Request& request);

struct AnthropicContentBlock {
  std::string type_;
  std::optional<std::string> text, name;
  std::optional<platform::json::value> input;
  std::optional<std::string> id;
  static AnthropicContentBlock from_json(const platform::json::value& v, const JsonPath& path = {});
};

struct AnthropicUsage {
  std::int64_t input_tokens = 0, output_tokens = 0;
  static AnthropicUsage from_json(const platform::json::value& v, const JsonPath& path = {});
};

struct AnthropicResponse {
  std::string id, type_, role;
  std::vector<AnthropicContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason, stop_sequence;
  AnthropicUsage usage;
  static AnthropicResponse from_json(const platform::json::value& v, const JsonPath& path = {});
};

ChatCompletion anthropic_response_to_chat_completion(const AnthropicResponse& response);

// Turns the native stream events, one data object at a time, into Chat Completions chunks (message_start,
// content_block_start, content_block_delta with text_delta and input_json_delta, content_block_stop,
// message_delta, message_stop; ping and unknown events give nothing; an "error" event raises HttpError 502
// with its message).
class AnthropicStreamTranslator {
 public:
  std::vector<ChatCompletionChunk> on_event(const platform::json::value& event);

 private:
  ChatCompletionChunk chunk() const;
  std::string id_, model_;
  std::int32_t input_tokens_ = 0;                    // input plus cache creation and cache read tokens
  std::map<std::int64_t, std::int32_t> tool_index_;  // content block index -> tool call index
  std::map<std::int64_t, bool> tool_has_input_;
  std::int32_t next_tool_ = 0;
};

}  // namespace transport
