#pragma once
// Loading memory ahead of a walk that will read it, for data that sits wherever it was made.

#include <cstddef>

namespace platform {

inline constexpr std::size_t kCacheLine = 64;

// Asks the processor to load the `size` bytes at `data` (a hint: nothing is read, null is fine).
inline void prefetch_bytes(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  for (std::size_t at = 0; at < size; at += kCacheLine) __builtin_prefetch(bytes + at);
}

}  // namespace platform
