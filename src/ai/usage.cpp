/*
 * Converts token counts between the chat model's form and the neutral one, and builds them from
 * plain numbers. A total that has to be computed goes through the saturating add32, while
 * to_openai writes the stored total as it stands.
 */
#include "ai/usage.hpp"

#include <cstdint>

namespace ai {

namespace {
// The 32-bit sum, saturated (counts come from a provider and are not trusted to stay small).
std::int32_t add32(std::int32_t a, std::int32_t b) {
  // Widening one operand first makes the addition 64-bit: 2147483647 + 1 is undefined in 32 bits,
  // but here it is clamped to 2147483647.
  std::int64_t s = std::int64_t{a} + b;
  if (s > INT32_MAX) return INT32_MAX;
  if (s < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(s);
}
}  // namespace

Usage Usage::from_openai(const transport::CompletionUsage& u) {
  Usage out{u.prompt_tokens, u.completion_tokens, add32(u.prompt_tokens, u.completion_tokens), std::nullopt};
  if (u.prompt_tokens_details) out.cache_read_tokens = u.prompt_tokens_details->cached_tokens;
  return out;
}

transport::CompletionUsage Usage::to_openai() const {
  transport::CompletionUsage u;
  u.prompt_tokens = input_tokens;
  u.completion_tokens = output_tokens;
  u.total_tokens = total_tokens;
  if (cache_read_tokens)
    u.prompt_tokens_details = transport::PromptTokensDetails{cache_read_tokens, std::nullopt};
  return u;
}

Usage usage(std::int32_t input_tokens, std::int32_t output_tokens, std::optional<std::int32_t> total_tokens,
            std::optional<std::int32_t> cache_read_tokens) {
  // A total that is given wins, even when it is 0 or differs from the sum.
  return {input_tokens, output_tokens, total_tokens ? *total_tokens : add32(input_tokens, output_tokens),
          cache_read_tokens};
}

}  // namespace ai
