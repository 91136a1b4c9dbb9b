#pragma once
// A model's answer: whole (ChatCompletion) or streamed (ChatCompletionChunk), both carrying token usage
// (CompletionUsage). Integer members are read truncated toward zero and saturated to 32 bits; writers leave
// absent optional members out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "transport/json_path.hpp"
#include "transport/message.hpp"

namespace transport {

enum class ChatCompletionChoiceFinishReason { Stop, Length, ToolCalls, ContentFilter, FunctionCall };
std::string_view to_string(ChatCompletionChoiceFinishReason r);
platform::json::value to_json(ChatCompletionChoiceFinishReason r);
ChatCompletionChoiceFinishReason finish_reason_from_json(const platform::json::value& v,
                                                         const JsonPath& path = {});

enum class ChatCompletionServiceTier { Auto, Default, Flex, Scale, Priority };
std::string_view to_string(ChatCompletionServiceTier t);
platform::json::value to_json(ChatCompletionServiceTier t);
ChatCompletionServiceTier service_tier_from_json(const platform::json::value& v, const JsonPath& path = {});

struct PromptTokensDetails {
  std::optional<std::int32_t> cached_tokens;
  std::optional<std::int32_t> audio_tokens;

  static PromptTokensDetails make(std::optional<std::int32_t> cached_tokens = std::nullopt,
                                  std::optional<std::int32_t> audio_tokens = std::nullopt) {
    return {cached_tokens, audio_tokens};
  }
  platform::json::value to_json() const;
  static PromptTokensDetails from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const PromptTokensDetails&, const PromptTokensDetails&) = default;
};

struct CompletionTokensDetails {
  std::optional<std::int32_t> reasoning_tokens;

  platform::json::value to_json() const;
  static CompletionTokensDetails from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const CompletionTokensDetails&, const CompletionTokensDetails&) = default;
};

struct CostDetails {
  std::optional<double> upstream_inference_cost;

  platform::json::value to_json() const;
  static CostDetails from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const CostDetails&, const CostDetails&) = default;
};

struct CompletionUsage {
  std::int32_t completion_tokens = 0;
  std::optional<CompletionTokensDetails> completion_tokens_details;
  std::optional<double> cost;
  std::optional<CostDetails> cost_details;
  std::int32_t prompt_tokens = 0;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  std::int32_t total_tokens = 0;

  static CompletionUsage make(std::int32_t completion_tokens,
                              std::optional<CompletionTokensDetails> completion_tokens_details,
                              std::optional<double> cost, std::optional<CostDetails> cost_details,
                              std::int32_t prompt_tokens,
                              std::optional<PromptTokensDetails> prompt_tokens_details,
                              std::int32_t total_tokens) {
    return {completion_tokens, completion_tokens_details, cost,        cost_details,
            prompt_tokens,     prompt_tokens_details,     total_tokens};
  }
  platform::json::value to_json() const;
  static CompletionUsage from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const CompletionUsage&, const CompletionUsage&) = default;
};

// The reply message of a completion; its role is always assistant.
struct ChatCompletionMessage {
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  ChatCompletionMessageRole role = ChatCompletionMessageRole::Assistant;
  std::vector<ChatCompletionMessageToolCall> tool_calls;

  static ChatCompletionMessage make(std::optional<std::string> content = std::nullopt,
                                    std::optional<std::string> refusal = std::nullopt,
                                    std::vector<ChatCompletionMessageToolCall> tool_calls = {}) {
    return {std::move(content), std::move(refusal), ChatCompletionMessageRole::Assistant,
            std::move(tool_calls)};
  }
  platform::json::value to_json() const;
  static ChatCompletionMessage from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionMessage&, const ChatCompletionMessage&) = default;
};

struct ChatCompletionChoice {
  std::optional<ChatCompletionChoiceFinishReason> finish_reason;
  std::int32_t index = 0;
  ChatCompletionMessage message;

  platform::json::value to_json() const;
  static ChatCompletionChoice from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

struct ChatCompletion {
  std::string id;
  std::vector<ChatCompletionChoice> choices;
  std::int32_t created = 0;
  std::string model;
  std::optional<CompletionUsage> usage;
  std::optional<std::string> system_fingerprint;
  std::optional<ChatCompletionServiceTier> service_tier;

  platform::json::value to_json() const;
  static ChatCompletion from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletion&, const ChatCompletion&) = default;
};

// The error object a provider may put into the "error" member of a streamed chunk.
struct OpenRouterErrorResponse {
  std::int32_t code = 0;
  std::string message;
  platform::json::value metadata;

  platform::json::value to_json() const;
  static OpenRouterErrorResponse from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const OpenRouterErrorResponse&, const OpenRouterErrorResponse&) = default;
};

struct ChatCompletionChunkChoiceDeltaToolCallFunction {
  std::optional<std::string> arguments;
  std::optional<std::string> name;

  platform::json::value to_json() const;
  static ChatCompletionChunkChoiceDeltaToolCallFunction from_json(const platform::json::value& v,
                                                                  const JsonPath& path = {});
  friend bool operator==(const ChatCompletionChunkChoiceDeltaToolCallFunction&,
                         const ChatCompletionChunkChoiceDeltaToolCallFunction&) = default;
};

struct ChatCompletionChunkChoiceDeltaToolCall {
  std::int32_t index = 0;
  std::optional<std::string> id;
  ChatCompletionChunkChoiceDeltaToolCallFunction function;

  platform::json::value to_json() const;
  static ChatCompletionChunkChoiceDeltaToolCall from_json(const platform::json::value& v,
                                                          const JsonPath& path = {});
  friend bool operator==(const ChatCompletionChunkChoiceDeltaToolCall&,
                         const ChatCompletionChunkChoiceDeltaToolCall&) = default;
};

struct ChatCompletionChunkChoiceDelta {
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::optional<ChatCompletionRole> role;
  std::optional<std::vector<ChatCompletionChunkChoiceDeltaToolCall>> tool_calls;  // absent differs from empty

  platform::json::value to_json() const;
  static ChatCompletionChunkChoiceDelta from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionChunkChoiceDelta&,
                         const ChatCompletionChunkChoiceDelta&) = default;
};

struct ChatCompletionChunkChoice {
  std::int32_t index = 0;
  ChatCompletionChunkChoiceDelta delta;
  std::optional<ChatCompletionChoiceFinishReason> finish_reason;

  platform::json::value to_json() const;
  static ChatCompletionChunkChoice from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionChunkChoice&, const ChatCompletionChunkChoice&) = default;
};

struct ChatCompletionChunk {
  std::string id;
  std::vector<ChatCompletionChunkChoice> choices;
  std::int32_t created = 0;
  std::string model;
  std::optional<CompletionUsage> usage;
  std::optional<std::string> system_fingerprint;
  std::optional<ChatCompletionServiceTier> service_tier;
  std::optional<OpenRouterErrorResponse> error;

  platform::json::value to_json() const;
  static ChatCompletionChunk from_json(const platform::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCompletionChunk&, const ChatCompletionChunk&) = default;
};

// A cost or temperature as JSON: a number when finite, else "NaN", "Infinity" or "-Infinity".
platform::json::value float_to_json(double d);

}  // namespace transport
