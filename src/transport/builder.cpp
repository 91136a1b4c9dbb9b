#include "transport/builder.hpp"

namespace transport {

namespace {

// The slot at `index`, growing the array to index + 1 entries; nullptr for an index without a slot.
template <class T>
std::optional<T>* slot(std::vector<std::optional<T>>& slots, std::int32_t index) {
  if (index < 0 || index > ChatCompletionBuilder::kMaxSlotIndex) return nullptr;
  auto i = static_cast<std::size_t>(index);
  if (i >= slots.size()) slots.resize(i + 1);
  return &slots[i];
}

}  // namespace

void ChatCompletionMessageToolCallBuilder::add_delta(const ChatCompletionChunkChoiceDeltaToolCall& piece) {
  if (piece.function.arguments) arguments_ += *piece.function.arguments;
}

ChatCompletionMessageToolCall ChatCompletionMessageToolCallBuilder::to_tool_call() const {
  return {id_, {arguments_, name_}};
}

void ChatCompletionMessageBuilder::add_delta(const ChatCompletionChunkChoiceDelta& delta) {
  if (delta.content) {
    if (!content_) content_.emplace();
    *content_ += *delta.content;
  }
  if (delta.refusal) {
    if (!refusal_) refusal_.emplace();
    *refusal_ += *delta.refusal;
  }
  if (!delta.tool_calls) return;
  for (const auto& piece : *delta.tool_calls) {
    auto* s = slot(tool_calls_, piece.index);
    if (!s) continue;
    if (!*s) {
      if (!piece.id || !piece.function.name) continue;  // cannot open a tool call
      s->emplace(*piece.id, *piece.function.name);
    }
    (*s)->add_delta(piece);
  }
}

ChatCompletionMessage ChatCompletionMessageBuilder::to_message() const {
  ChatCompletionMessage m;
  m.content = content_;
  m.refusal = refusal_;
  for (const auto& tc : tool_calls_)
    if (tc) m.tool_calls.push_back(tc->to_tool_call());
  return m;
}

void ChatCompletionChoiceBuilder::add_chunk(const ChatCompletionChunkChoice& choice) {
  if (choice.finish_reason) finish_reason_ = choice.finish_reason;
  message_.add_delta(choice.delta);
}

ChatCompletionChoice ChatCompletionChoiceBuilder::to_choice() const {
  return {finish_reason_, index_, message_.to_message()};
}

void ChatCompletionBuilder::add_chunk(const ChatCompletionChunk& chunk) {
  if (!id_) id_ = chunk.id;
  if (!created_) created_ = chunk.created;
  if (!model_) model_ = chunk.model;
  if (!usage_ && chunk.usage) usage_ = chunk.usage;
  if (!system_fingerprint_ && chunk.system_fingerprint) system_fingerprint_ = chunk.system_fingerprint;
  if (!service_tier_ && chunk.service_tier) service_tier_ = chunk.service_tier;
  for (const auto& choice : chunk.choices) {
    auto* s = slot(choices_, choice.index);
    if (!s) continue;
    if (!*s) s->emplace(choice.index);
    (*s)->add_chunk(choice);
  }
}

ChatCompletion ChatCompletionBuilder::to_chat_completion() const {
  ChatCompletion c;
  c.id = id_.value_or("");
  c.created = created_.value_or(0);
  c.model = model_.value_or("");
  for (const auto& ch : choices_)
    if (ch) c.choices.push_back(ch->to_choice());
  c.usage = usage_;
  c.system_fingerprint = system_fingerprint_;
  c.service_tier = service_tier_;
  return c;
}

}  // namespace transport
