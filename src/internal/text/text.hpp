#pragma once
// Plain text helpers for protocol words and line-based formats: ASCII case folding, where only A-Z fold and
// every other byte, UTF-8 included, stays as it is, the split of a text at its line feeds, and the join of
// parts with a separator.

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
// split_lines as views into `text`, which must outlive them.
std::vector<std::string_view> split_line_views(std::string_view text);

// The parts in order with `separator` between neighbours (nothing before the first or after the last); no
// parts give "". A part is anything `std::string::operator+=` takes (a string, a view, a C string).
template <class Parts>
std::string join(const Parts& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace internal::text
