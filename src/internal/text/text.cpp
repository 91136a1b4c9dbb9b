/*
 * Finds the line feeds in one pass over views; the string version copies those pieces.
 */
#include "internal/text/text.hpp"

namespace internal::text {

std::vector<std::string_view> split_line_views(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // After a final line feed `start` equals text.size(), which substr still accepts: "a\n"
      // gives "a" and "".
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string_view> views = split_line_views(text);
  return {views.begin(), views.end()};
}

}  // namespace internal::text
