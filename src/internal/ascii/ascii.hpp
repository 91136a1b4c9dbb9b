#pragma once
// ASCII case folding for protocol words (header names, media types, tag names), where only A-Z fold and
// every other byte, UTF-8 included, stays as it is.

#include <string>
#include <string_view>

namespace internal::ascii {

// `s` with A-Z turned into a-z.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace internal::ascii
