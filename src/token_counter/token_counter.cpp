/*
 * Estimates how many tokens a model request costs and keeps a smoothed correction factor per
 * model. Request, message and tool counts are sums that end in tokens(), which goes through
 * count_text: short texts are encoded directly, longer ones are looked up in a shared, locked memo
 * first. Sums run in 64 bits and are saturated to 32 at each level. Two coroutines move long
 * counts to a worker thread and use the same memo. The calibration map has no lock, so it stays
 * with the owner's thread.
 */
#include "token_counter/token_counter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/tiktoken/tiktoken.hpp"
#include "platform/digest.hpp"
#include "platform/json/value.hpp"

namespace token_counter {

namespace {

// Texts shorter than this are counted afresh each time: remembering them costs as much as counting.
constexpr std::size_t kMemoMinBytes = 64;
constexpr std::size_t kMemoDigestBytes = std::size_t{64} * 1024;
static_assert(kMemoMinBytes > 32, "a SHA-256 digest is shorter than any text remembered as itself");

// A plain narrowing cast could turn a huge sum negative, and a negative count means "unknown" both
// to the memo's callers and to tokens_off_loop. Here 3,000,000,000 becomes 2,147,483,647 instead.
std::int32_t saturate(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Converting a NaN or an out-of-range double to an integer is undefined behaviour, so those cases
// are settled before the cast. The cast itself drops the fraction: 6.36 gives 6.
std::int32_t truncate_to_int32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

// The logger and total are taken by value, so they live in the coroutine's frame and the task
// needs nothing from the counter once created.
platform::Task<std::int32_t> log_count(internal::pino::Logger logger, std::int32_t total) {
  co_await logger.log(internal::pino::Level::Info, "TokenCounted",
                      internal::pino::Fields{{"token_count", total}});
  co_return total;
}

}  // namespace

Counter::Counter(internal::pino::Logger logger, double alpha, std::size_t memo_bytes)
    : logger_(std::move(logger)),
      encoding_(&internal::tiktoken::cl100k_base()),
      alpha_(alpha),
      memo_(std::make_shared<Memo>()) {
  // Set before any other thread can see the memo, which is why add() may read it without the lock.
  memo_->max_bytes = memo_bytes;
}

std::int32_t Counter::Memo::find(std::string_view key) {
  std::lock_guard lock(mutex);
  auto it = counts.find(key);
  return it == counts.end() ? -1 : it->second;
}

void Counter::Memo::add(std::string_view key, std::int32_t n) {
  // Without this check the loop below could empty the queue and then call front() on it. A key
  // that fits the budget stops the loop at the latest when `bytes` reaches 0.
  if (key.size() > max_bytes) return;
  std::lock_guard lock(mutex);
  // Counted on two threads at once: the first count stays (both are the same).
  if (counts.contains(key)) return;
  // With a budget of 250 and keys of 108 bytes, two fit (216); a third would make 324, so the
  // oldest is dropped first.
  while (bytes + key.size() > max_bytes) {
    std::string_view oldest = order.front();
    order.pop_front();
    bytes -= oldest.size();
    // `oldest` views the key inside this map entry, so its size had to be read before the entry is
    // erased.
    counts.erase(counts.find(oldest));
  }
  // The queue must view the stored key, not the caller's text, which may be gone later. Map nodes
  // keep their address through a rehash, so the view holds until the entry is erased.
  auto [it, inserted] = counts.emplace(std::string(key), n);
  order.push_back(it->first);
  bytes += key.size();
}

// The result views either `text` or `digest`, so the caller must keep both alive and unchanged
// while it uses the key.
std::string_view Counter::memo_key(std::string_view text, std::string& digest) {
  // A large text (a tool's output) is remembered by its SHA-256 digest instead of a copy of it. A digest is
  // shorter than any text that is remembered as itself, so the two kinds of key never meet.
  if (text.size() < kMemoDigestBytes) return text;
  digest = platform::digest::sha256(text);
  return digest;
}

std::int32_t Counter::count_text(const internal::tiktoken::Encoding& encoding, Memo& memo,
                                 std::string_view text) {
  if (text.size() < kMemoMinBytes) return saturate(static_cast<std::int64_t>(encoding.count(text)));
  std::string digest;
  const std::string_view key = memo_key(text, digest);
  if (const std::int32_t known = memo.find(key); known >= 0) return known;
  const std::int32_t n = saturate(static_cast<std::int64_t>(encoding.count(text)));
  memo.add(key, n);
  return n;
}

std::int32_t Counter::tokens(std::string_view text) const { return count_text(*encoding_, *memo_, text); }

// The job captures the encoding, the memo and `keep`, but not `this`, so it can finish after the
// counter is destroyed. `remember` runs on the worker thread, possibly after the caller has gone,
// so it must own or share whatever it touches.
platform::Task<void> Counter::count_on_worker(
    std::vector<std::string_view> texts, std::shared_ptr<const void> keep,
    std::function<void(const std::vector<std::int32_t>&)> remember) const {
  // The encoding is the process's and never goes; the memo and the texts are held by the job.
  co_await platform::run_blocking_leaving_on_cancel([encoding = encoding_, memo = memo_,
                                                     texts = std::move(texts), keep = std::move(keep),
                                                     remember = std::move(remember)] {
    std::vector<std::int32_t> counts;
    counts.reserve(texts.size());
    for (const std::string_view text : texts) counts.push_back(count_text(*encoding, *memo, text));
    remember(counts);
  });
}

platform::Task<std::vector<std::int32_t>> Counter::tokens_off_loop(
    std::vector<std::string_view> texts) const {
  // -1 marks a text not counted yet; real counts are never negative.
  std::vector<std::int32_t> counts(texts.size(), -1);
  std::vector<std::size_t> large;
  for (std::size_t k = 0; k < texts.size(); ++k)
    if (texts[k].size() >= kOffLoopBytes) large.push_back(k);
  // The digest, the look-up and the count of a large text all grow with it: all on the worker.
  if (!large.empty())
    co_await platform::run_blocking([this, &texts, &counts, &large] {
      for (const std::size_t k : large) counts[k] = tokens(texts[k]);
    });
  // Fills the gaps the worker left, so results keep the order of the input. For sizes 10, 70000
  // and 20, the worker fills index 1 and this loop fills 0 and 2.
  for (std::size_t k = 0; k < texts.size(); ++k)
    if (counts[k] < 0) counts[k] = tokens(texts[k]);
  co_return counts;
}

std::int32_t Counter::count_content_parts(const transport::MessageContent& parts) const {
  std::int64_t total = 0;
  for (const auto& part : parts) total += tokens(part.text);
  return saturate(total);
}

std::int32_t Counter::count_function(const transport::ChatCompletionMessageToolCallFunction& function) const {
  std::int64_t total = tokens(function.name);
  if (function.arguments) total += tokens(*function.arguments);
  return saturate(total);
}

std::int32_t Counter::count_message(const transport::ChatCompletionMessageParam& message) const {
  std::int64_t total = count_content_parts(message.content);
  // The first operand is widened to 64 bits so that adding two large 32-bit counts cannot overflow
  // before the sum reaches `total`.
  if (message.is_assistant())
    for (const auto& call : message.tool_calls)
      total += std::int64_t{tokens(call.id)} + count_function(call.function);
  return saturate(total);
}

std::int32_t Counter::count_messages(
    const std::vector<transport::ChatCompletionMessageParam>& messages) const {
  std::int64_t total = 0;
  for (const auto& message : messages) total += count_message(message);
  return saturate(total);
}

std::int32_t Counter::count_tool(const transport::ChatCompletionToolParam& tool) const {
  const auto& f = tool.function;
  std::int64_t name = tokens(f.name), description = tokens(f.description);
  // The indented text is what gets counted, so its whitespace is part of the estimate; another
  // JSON layout would change every tool's cost.
  std::int64_t schema = tokens(platform::json::write_pretty(f.parameters));
  // Only the schema is scaled down, by the square root of 2. A name of 2 tokens, a description of
  // 5 and a schema of 9 give 2 + 10 + 6 + 20 = 38.
  std::int64_t scaled = truncate_to_int32(static_cast<double>(schema) / 1.4142135623730951);
  return saturate(name + 2 * description + scaled + kToolOverhead);
}

std::int32_t Counter::count_request(const std::vector<transport::ChatCompletionMessageParam>& messages,
                                    const std::vector<transport::ChatCompletionToolParam>& tools) const {
  std::int64_t total = tools.empty() ? kRequestOverhead : kRequestOverheadWithTools;
  for (const auto& tool : tools) total += count_tool(tool);
  total += count_messages(messages);
  return saturate(total);
}

platform::Task<std::int32_t> Counter::count_param(
    const std::vector<transport::ChatCompletionMessageParam>& messages,
    const std::vector<transport::ChatCompletionToolParam>& tools) const {
  // Counted now, while the caller's values are certainly alive; the task only writes the record.
  return log_count(logger_, count_request(messages, tools));
}

platform::Task<std::int32_t> Counter::count_param_from_tokens(
    std::int64_t message_tokens, const std::vector<transport::ChatCompletionToolParam>& tools) const {
  std::int64_t total = tools.empty() ? kRequestOverhead : kRequestOverheadWithTools;
  for (const auto& tool : tools) total += count_tool(tool);
  // Saturated before it is added, as count_messages does with its sum, so that both routes give
  // the same total.
  total += saturate(message_tokens);
  return log_count(logger_, saturate(total));
}

void Counter::calibrate(std::string_view model, std::int32_t estimate, std::int32_t reported) {
  if (estimate < 1 || reported < 1) return;
  double old = calibration(model);
  // A first report of 150 against an estimate of 100 gives 1.5 x 0.3 + 1.0 x 0.7 = 1.15 with the
  // default alpha; the same report again gives 1.255.
  double factor =
      static_cast<double>(reported) / static_cast<double>(estimate) * alpha_ + old * (1.0 - alpha_);
  // The clamped value is what gets stored, so one extreme report cannot weigh on later ones beyond
  // these limits: 10,000 against 100 gives 30.7 and is kept as 2.0.
  if (factor > 2.0) factor = 2.0;
  if (factor < 0.5) factor = 0.5;
  auto it = calibration_.find(model);
  if (it == calibration_.end())
    calibration_.emplace(std::string(model), factor);
  else
    it->second = factor;
}

// Looks up without inserting, so asking about an unknown model does not add it to calibrations().
double Counter::calibration(std::string_view model) const {
  auto it = calibration_.find(model);
  return it == calibration_.end() ? 1.0 : it->second;
}

}  // namespace token_counter
