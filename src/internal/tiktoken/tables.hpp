#pragma once
// The read-only form of a byte-pair vocabulary, generated at build time (scripts/gen-rank-tables.py) and used
// by the encoder as it is mapped from the executable: nothing is parsed, hashed or allocated at run time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace internal::tiktoken::tables {

// One slot of the open-addressing table from token bytes to rank (linear probing, capacity a power of two).
struct Slot {
  std::uint32_t offset = 0;  // of the token's bytes in the arena
  std::uint32_t rank = 0;
  std::uint16_t length = 0;  // 0: empty slot (no token is empty)
  std::uint16_t tag = 0;     // high bits of the hash, to skip most key comparisons
};

// A token by rank: where its bytes are in the arena.
struct Entry {
  std::uint32_t rank;
  std::uint32_t offset, length;
};

struct Vocabulary {
  std::string_view arena;                       // every token's bytes, back to back
  std::span<const Slot> slots;                  // bytes to rank
  std::span<const Entry> by_rank;               // sorted by rank
  std::span<const std::uint16_t> token_length;  // byte length per rank; empty when the ranks are not dense
  std::span<const std::uint32_t, 256> byte_rank;
  std::size_t max_length;  // of the longest token
};

// cl100k_base, generated from data/cl100k_base.tiktoken.
extern const Vocabulary cl100k_base;

}  // namespace internal::tiktoken::tables
