#pragma once
// Byte-pair encoding of text into cl100k_base token ids. The vocabulary is embedded in the executable; the
// process-wide encoding is built on first use, so commands that never count tokens never pay for it.

#include <cstdint>
#include <string_view>
#include <vector>

namespace internal::tiktoken {

class Encoding {
 public:
  // The token ids of `text`, in order. Never fails; special-token text is encoded as ordinary text.
  std::vector<std::uint32_t> encode(std::string_view text) const;
};

// The process-wide cl100k_base encoding, built on the first call (thread-safe) and immutable afterwards.
const Encoding& cl100k_base();

}  // namespace internal::tiktoken
