#include "context/pruner.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace context {

Pruner::Pruner(std::int32_t limit, internal::pino::Logger logger)
    : logger_(logger), counter_(std::move(logger)), limit_(limit) {}

std::int32_t Pruner::message_count(const event::Event& event,
                                   const conversation::Conversation::MessageView& m) const {
  if (const std::int32_t known = event.counted_tokens(); known >= 0) return known;
  std::int64_t n = counter_.tokens(m.text);
  if (m.tool_calls)
    for (const auto& call : *m.tool_calls)
      n += std::int64_t{counter_.tokens(call.id)} + counter_.tokens(call.name) +
           (call.arguments ? counter_.tokens(*call.arguments) : 0);
  const auto count =
      static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max()));
  event.remember_tokens(count);
  return count;
}

std::int32_t Pruner::output_count(const event::Event& event, std::string_view text) const {
  // A shown output's message count is that of its text, so the event's kept count serves.
  if (const std::int32_t known = event.counted_tokens(); known >= 0) return known;
  return counter_.tokens(text);
}

platform::Task<void> Pruner::count_large_messages(const conversation::Conversation& conversation) const {
  // Each message's texts in message_count's order: its text, then each call's id, name and arguments.
  struct Large {
    event::Event event;  // a copy: it keeps the description, and the texts in it, while the worker counts
    std::size_t first = 0, count = 0;
  };
  std::vector<Large> large;
  std::vector<std::string_view> texts;
  conversation.for_each_message(true, [&](const conversation::Conversation::MessageView& m) {
    if (m.event == nullptr || m.event->counted_tokens() >= 0) return;
    const std::size_t first = texts.size();
    texts.push_back(m.text);
    if (m.tool_calls)
      for (const auto& call : *m.tool_calls) {
        texts.push_back(call.id);
        texts.push_back(call.name);
        if (call.arguments) texts.push_back(*call.arguments);
      }
    const bool any_large =
        std::any_of(texts.begin() + static_cast<std::ptrdiff_t>(first), texts.end(),
                    [](std::string_view t) { return t.size() >= token_counter::kOffLoopBytes; });
    if (!any_large) {
      texts.resize(first);
      return;
    }
    large.push_back({*m.event, first, texts.size() - first});
  });
  if (large.empty()) co_return;
  // Counted and remembered on the worker (an event's count is safe from any thread). A cancelled turn does
  // not wait for a count already running: the count goes on, holding the events it counts, and the next
  // turn finds their counts kept.
  auto held = std::make_shared<const std::vector<Large>>(std::move(large));
  co_await counter_.count_on_worker(std::move(texts), held, [held](const std::vector<std::int32_t>& counts) {
    for (const Large& l : *held) {
      std::int64_t n = 0;
      for (std::size_t k = l.first; k < l.first + l.count; ++k) n += counts[k];
      l.event.remember_tokens(
          static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max())));
    }
  });
}

platform::Task<PruningResult> Pruner::calculate_pruning(
    const conversation::Conversation& conversation,
    const std::vector<transport::ChatCompletionToolParam>& tools) {
  // Counted from the events where they are (the count of each message's chat form), so a large tool output
  // is not copied into messages to be counted. Each event's count is kept with the event, and their sum with
  // the conversation's index, so a turn counts only the messages that are new since the last one. Those
  // with a large text are counted on a worker first.
  co_await count_large_messages(conversation);
  const std::int64_t message_tokens = conversation.message_tokens(
      [this](const conversation::Conversation::MessageView& m) { return message_count(*m.event, m); },
      counter_.tokens(conversation::kClearedToolOutput));
  const std::int32_t count = co_await counter_.count_param_from_tokens(message_tokens, tools);
  PruningResult result{{}, count, count};
  if (count <= limit_) co_return result;

  const std::int32_t cleared_cost = counter_.count_message(
      ai::Message::tool(std::string(conversation::kClearedToolOutput), "").to_openai());
  std::int32_t current = count;
  conversation.for_each_shown_tool_output([&](const event::Event& e) {
    if (current <= limit_) return false;
    // A tool message's count is that of its text.
    current = current - output_count(e, e.desc().get<event::PostToolCall>().text) + cleared_cost;
    result.pruned_ids.push_back(e.id());
    return true;
  });
  result.pruned_token_count = current;
  co_return result;
}

}  // namespace context
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
