#pragma once
// Folds the chunks of a streamed answer, in arrival order, into one ChatCompletion: per choice and per tool
// call the text pieces are concatenated and the identifying members of the first piece are kept.

#include <optional>
#include <string>
#include <vector>

#include "transport/completion.hpp"

namespace transport {

class ChatCompletionMessageToolCallBuilder {
 public:
  ChatCompletionMessageToolCallBuilder(std::string id, std::string name)
      : id_(std::move(id)), name_(std::move(name)) {}
  void add_delta(const ChatCompletionChunkChoiceDeltaToolCall& piece);
  ChatCompletionMessageToolCall to_tool_call() const;

 private:
  std::string id_, name_, arguments_;
};

class ChatCompletionMessageBuilder {
 public:
  void add_delta(const ChatCompletionChunkChoiceDelta& delta);
  ChatCompletionMessage to_message() const;

 private:
  std::optional<std::string> content_, refusal_;
  std::vector<std::optional<ChatCompletionMessageToolCallBuilder>> tool_calls_;
};

class ChatCompletionChoiceBuilder {
 public:
  explicit ChatCompletionChoiceBuilder(std::int32_t index) : index_(index) {}
  void add_chunk(const ChatCompletionChunkChoice& choice);
  ChatCompletionChoice to_choice() const;

 private:
  std::optional<ChatCompletionChoiceFinishReason> finish_reason_;
  std::int32_t index_;
  ChatCompletionMessageBuilder message_;
};

// Indexes outside 0..kMaxSlotIndex have no slot: such pieces are skipped, as are pieces that would open a
// tool call without an id or a function name. A builder that saw no chunk gives an empty id and model,
// created 0 and no choices.
class ChatCompletionBuilder {
 public:
  static constexpr std::int32_t kMaxSlotIndex = 4095;

  void add_chunk(const ChatCompletionChunk& chunk);
  ChatCompletion to_chat_completion() const;

 private:
  std::optional<std::string> id_;
  std::vector<std::optional<ChatCompletionChoiceBuilder>> choices_;
  std::optional<std::int32_t> created_;
  std::optional<std::string> model_;
  std::optional<CompletionUsage> usage_;
  std::optional<std::string> system_fingerprint_;
  std::optional<ChatCompletionServiceTier> service_tier_;
};

}  // namespace transport
