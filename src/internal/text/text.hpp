#pragma once
// Plain text helpers for protocol words and line-based formats: ASCII case folding, where only A-Z fold and
// every other byte, UTF-8 included, stays as it is, and the split of a text at its line feeds.

#include <string>
#include <string_view>
#include <vector>

namespace internal::text {

// `s` with A-Z turned into a-z.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The pieces of a text between line feeds: k line feeds give k + 1 pieces; "" gives one empty piece.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace internal::text
