#pragma once
// The token estimate of a model request: texts are counted with the cl100k_base encoding whatever model is
// called, plus fixed overheads for the request and for each tool definition. The counter also keeps a
// correction factor per model, smoothed from the counts providers report; the counts themselves are always
// the plain estimate.
//
// A counter belongs to one owner on one thread; only its counts of texts (`tokens`, `tokens_off_loop`) may
// be asked from any thread. It remembers the counts of texts it has counted (up to a bounded amount of
// text, under a lock), since each request repeats most of the previous one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pino/logger.hpp"
#include "platform/loop/async.hpp"
#include "transport/message.hpp"

namespace internal::tiktoken {
class Encoding;
}

namespace token_counter {

// The base cost of a request without tools, and with at least one tool.
inline constexpr std::int32_t kRequestOverhead = 7;
inline constexpr std::int32_t kRequestOverheadWithTools = 327;
// The fixed cost of one tool definition.
inline constexpr std::int32_t kToolOverhead = 20;
inline constexpr double kDefaultAlpha = 0.3;
inline constexpr std::size_t kMemoBytes = 64u << 20;
// A text at least this long is counted on a worker by `tokens_off_loop`; a shorter one costs less to count
// than the trip to a worker and back.
inline constexpr std::size_t kOffLoopBytes = std::size_t{64} << 10;

class Counter {
 public:
  // A counter over the process-wide cl100k_base encoding (tables generated at build time) with no calibration
  // entries. `alpha` is the weight of each new observation in `calibrate`; `memo_bytes` bounds the text whose
  // counts are remembered.
  explicit Counter(internal::pino::Logger logger, double alpha = kDefaultAlpha,
                   std::size_t memo_bytes = kMemoBytes);
  // Movable, not copyable (the memo refers into itself); a moved-from counter is only destroyed or assigned.
  Counter(Counter&&) noexcept = default;
  Counter& operator=(Counter&&) noexcept = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // The estimate of a whole request: 7 (327 with at least one tool) + every tool + every message. Computed
  // when called; the returned task writes one Info record "TokenCounted" with {"token_count": total} and
  // gives the total (a failure to write the record is the task's failure).
  platform::Task<std::int32_t> count_param(
      const std::vector<transport::ChatCompletionMessageParam>& messages,
      const std::vector<transport::ChatCompletionToolParam>& tools) const;
  // count_param for messages whose tokens were already summed (`message_tokens`, each message's count
  // saturated as count_message does): the same total and record, without the messages.
  platform::Task<std::int32_t> count_param_from_tokens(
      std::int64_t message_tokens, const std::vector<transport::ChatCompletionToolParam>& tools) const;
  // The text parts of the content; for an assistant message also each tool call's id and function. Role,
  // name and the id a tool message answers cost nothing.
  std::int32_t count_message(const transport::ChatCompletionMessageParam& message) const;
  std::int32_t count_messages(const std::vector<transport::ChatCompletionMessageParam>& messages) const;
  // tokens(name) + 2 x tokens(description) + tokens(schema as 2-space JSON) / sqrt(2), truncated, + 20.
  std::int32_t count_tool(const transport::ChatCompletionToolParam& tool) const;
  std::int32_t count_content_parts(const transport::MessageContent& parts) const;
  // tokens(name) + tokens(arguments), 0 for absent arguments.
  std::int32_t count_function(const transport::ChatCompletionMessageToolCallFunction& function) const;
  // The number of tokens of one text (saturating at the largest Int).
  std::int32_t tokens(std::string_view text) const;
  // tokens() of each text, the texts of at least kOffLoopBytes counted one after another on a worker (the
  // shorter ones here), remembered as tokens() remembers them. The texts must stay as they are until the
  // task ends.
  platform::Task<std::vector<std::int32_t>> tokens_off_loop(std::vector<std::string_view> texts) const;
  // tokens() of each text, all counted on a worker, which hands the counts to `remember` there. A cancel of
  // the caller ends its wait at once, while the count goes on to its end and is remembered: `keep` holds
  // what the texts view until then, and the count outlives the counter if need be.
  platform::Task<void> count_on_worker(std::vector<std::string_view> texts, std::shared_ptr<const void> keep,
                                       std::function<void(const std::vector<std::int32_t>&)> remember) const;

  // Folds a reported count into the model's factor: (reported / estimate) x alpha + old x (1 - alpha),
  // clamped to [0.5, 2.0]. Estimates or reports below 1 are ignored.
  void calibrate(std::string_view model, std::int32_t estimate, std::int32_t reported);
  // The model's correction factor, 1.0 for a model without one.
  double calibration(std::string_view model) const;
  const std::map<std::string, double, std::less<>>& calibrations() const { return calibration_; }
  double alpha() const { return alpha_; }
  const internal::tiktoken::Encoding& encoding() const { return *encoding_; }
  const internal::pino::Logger& logger() const { return logger_; }

 private:
  std::int32_t count_request(const std::vector<transport::ChatCompletionMessageParam>& messages,
                             const std::vector<transport::ChatCompletionToolParam>& tools) const;

  // Counts of texts already counted, the oldest forgotten first once the texts exceed the budget. Its own
  // object, for its lock and the views into its keys to stay where they are when the counter moves.
  struct Memo {
    struct Hash {
      using is_transparent = void;
      std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> counts;
    std::deque<std::string_view> order;  // keys of `counts`, oldest first
    std::size_t bytes = 0;
    std::size_t max_bytes = 0;
    std::mutex mutex;  // held for each look-up and each addition, never while a text is counted

    // The remembered count of `key`, or -1.
    std::int32_t find(std::string_view key);
    void add(std::string_view key, std::int32_t n);
  };
  // The memo's key of a text of at least kMemoMinBytes: the text itself, or its digest for a large one.
  static std::string_view memo_key(std::string_view text, std::string& digest);
  // tokens() with the encoding and memo given: what a count on a worker that may outlive the counter runs.
  static std::int32_t count_text(const internal::tiktoken::Encoding& encoding, Memo& memo,
                                 std::string_view text);

  internal::pino::Logger logger_;
  const internal::tiktoken::Encoding* encoding_;
  std::map<std::string, double, std::less<>> calibration_;
  double alpha_;
  // Shared with a count on a worker that a cancelled caller left running.
  std::shared_ptr<Memo> memo_;
};

}  // namespace token_counter
