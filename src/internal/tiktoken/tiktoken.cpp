#include "internal/tiktoken/tiktoken.hpp"

namespace internal::tiktoken {

std::vector<std::uint32_t> Encoding::encode(std::string_view text) const {
  // Placeholder until the byte-pair encoder lands: one id per byte.
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size());
  for (unsigned char c : text) ids.push_back(c);
  return ids;
}

const Encoding& cl100k_base() {
  static const Encoding encoding;
  return encoding;
}

}  // namespace internal::tiktoken
