// The messages of a model request, rebuilt from the conversation before every model call.
#include <unordered_set>

#include "agent/agent.hpp"
#include "internal/cache/cache.hpp"
#include "internal/openai/message.hpp"

namespace agent {

namespace {

// Gives every tool call of an assistant message that no tool message answers (a turn ended by an error or a
// cancel while its tools ran) a tool message with a fixed text, placed after the answers the call's message
// did get, so providers always see a result for each call.
void answer_interrupted_calls(std::vector<ai::Message>& messages) {
  std::vector<ai::Message> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size();) {
    const bool has_calls =
        messages[i].kind == ai::Message::Kind::Assistant && !messages[i].tool_calls.empty();
    std::vector<ai::ToolCall> calls = has_calls ? messages[i].tool_calls : std::vector<ai::ToolCall>{};
    out.push_back(std::move(messages[i]));
    ++i;
    if (!has_calls) continue;
    std::unordered_set<std::string> answered;
    while (i < messages.size() && messages[i].kind == ai::Message::Kind::Tool) {
      answered.insert(messages[i].tool_call_id);
      out.push_back(std::move(messages[i]));
      ++i;
    }
    for (const auto& call : calls)
      if (!answered.contains(call.id))
        out.push_back(ai::Message::tool(std::string(kInterruptedToolCall), call.id));
  }
  messages = std::move(out);
}

}  // namespace

platform::Task<Agent::Prepared> Agent::prepare_messages_for_request(
    const std::vector<tool::ToolDesc>& tools) {
  std::vector<internal::openai::ChatCompletionToolParam> params;
  params.reserve(tools.size());
  for (const auto& d : tools) params.push_back(d.to_openai());

  internal::context_pruner::PruningResult pruning =
      co_await pruner_.calculate_pruning(*conversation_, params);
  emit(event::TokenCounted{pruning.origin_token_count});
  for (const auto& id : pruning.pruned_ids) emit(event::Pruned{id});
  emit(event::ContextPruned{pruning.origin_token_count, pruning.pruned_token_count});

  std::vector<ai::Message> messages = conversation_->messages(true);
  answer_interrupted_calls(messages);
  co_await skills_.load_and_apply(messages);
  rules_.apply(messages);

  std::vector<internal::openai::ChatCompletionMessageParam> converted;
  converted.reserve(messages.size());
  for (const auto& m : messages) converted.push_back(m.to_openai());
  co_return Prepared{internal::cache::cache_messages(converted), pruning.pruned_token_count};
}

}  // namespace agent
