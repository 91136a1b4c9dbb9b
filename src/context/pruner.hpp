#pragma once
// Decides which old tool outputs to clear when a request would exceed the model's token budget. The pruner
// never changes the conversation: it returns the ids of the PostToolCall events to clear, oldest first, with
// the estimate before and after; the agent records them as Pruned events, and the conversation's message
// view then shows each of those outputs as the fixed cleared text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "conversation/conversation.hpp"
#include "internal/pino/logger.hpp"
#include "platform/loop/async.hpp"
#include "token_counter/token_counter.hpp"
#include "transport/message.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace context {

struct PruningResult {
  // The PostToolCall events to clear, in event order; empty when the request fits.
  std::vector<trelmont::uuid::Uuid> pruned_ids;
  std::int32_t origin_token_count = 0;
  // The estimate after clearing the listed outputs (equal to the origin when nothing is cleared).
  std::int32_t pruned_token_count = 0;

  friend bool operator==(const PruningResult&, const PruningResult&) = default;
};

class Pruner {
 public:
  // A pruner with a counter of its own (default smoothing, never calibrated) logging through `logger`;
  // `limit` is the token budget (the model's safe zone).
  Pruner(std::int32_t limit, internal::pino::Logger logger);

  // Counts the request the conversation's messages (system prompt included, earlier prunings applied) and
  // `tools` make (writing the counter's "TokenCounted" record). When the count is above the limit, clears
  // uncleared tool outputs oldest first until the estimate is at or below it, or none is left; each clearing
  // changes the estimate by the cleared text's tokens minus the output's. Raises only when the log record
  // cannot be written.
  platform::Task<PruningResult> calculate_pruning(
      const conversation::Conversation& conversation,
      const std::vector<transport::ChatCompletionToolParam>& tools);

  std::int32_t limit() const { return limit_; }
  const token_counter::Counter& counter() const { return counter_; }

 private:
  // The count of the event's own message (as `m` shows it), kept with the event once counted.
  std::int32_t message_count(const event::Event& event,
                             const conversation::Conversation::MessageView& m) const;
  // The count of a tool output's text, the event's kept count when there is one.
  std::int32_t output_count(const event::Event& event, std::string_view text) const;
  // Counts the messages not counted yet that carry a text of at least token_counter::kOffLoopBytes (a large
  // tool output, a call's large arguments) on a worker, each kept with its event as message_count keeps it,
  // so that the count of the request on the loop finds them counted.
  platform::Task<void> count_large_messages(const conversation::Conversation& conversation) const;

  internal::pino::Logger logger_;
  token_counter::Counter counter_;
  std::int32_t limit_;
};

}  // namespace context
