#pragma once
// Provider-neutral token usage. Converted from the chat model, the total is recomputed as input plus output
// and only the cached-token detail is kept.

#include <cstdint>
#include <optional>

#include "transport/completion.hpp"

namespace ai {

struct Usage {
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  std::int32_t total_tokens = 0;
  std::optional<std::int32_t> cache_read_tokens;

  static Usage from_openai(const transport::CompletionUsage& usage);
  transport::CompletionUsage to_openai() const;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// An absent total is input_tokens + output_tokens.
Usage usage(std::int32_t input_tokens, std::int32_t output_tokens,
            std::optional<std::int32_t> total_tokens = std::nullopt,
            std::optional<std::int32_t> cache_read_tokens = std::nullopt);

}  // namespace ai
