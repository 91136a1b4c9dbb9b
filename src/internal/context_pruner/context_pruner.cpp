#include "internal/context_pruner/context_pruner.hpp"

#include <unordered_set>

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::context_pruner {

using trelmont::uuid::Uuid;

Pruner::Pruner(std::int32_t limit, internal::pino::Logger logger)
    : logger_(logger), counter_(std::move(logger)), limit_(limit) {}

platform::Task<PruningResult> Pruner::calculate_pruning(
    const internal::conversation::Conversation& conversation,
    const std::vector<internal::openai::ChatCompletionToolParam>& tools) {
  std::unordered_set<Uuid> already;
  for (const auto& e : conversation.events()) {
    if (const auto* p = e.desc().get_if<event::Pruned>()) already.insert(p->id);
  }
  std::vector<internal::openai::ChatCompletionMessageParam> request;
  for (const auto& m : conversation.messages(true)) request.push_back(m.to_openai());
  const std::int32_t count = co_await counter_.count_param(request, tools);
  PruningResult result{{}, count, count};
  if (count <= limit_) co_return result;

  const std::int32_t cleared_cost = counter_.count_message(
      ai::Message::tool(std::string(internal::conversation::kClearedToolOutput), "").to_openai());
  std::int32_t current = count;
  for (const auto& e : conversation.events()) {
    if (current <= limit_) break;
    const auto* output = e.desc().get_if<event::PostToolCall>();
    if (!output || already.count(e.id())) continue;
    auto shown = ai::Message::tool(output->text, output->tool_call.id).to_openai();
    current = current - counter_.count_message(shown) + cleared_cost;
    result.pruned_ids.push_back(e.id());
  }
  result.pruned_token_count = current;
  co_return result;
}

}  // namespace internal::context_pruner
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
