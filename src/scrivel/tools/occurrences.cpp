/*
 * Finds a literal text and rebuilds the string around the offsets found, both in one pass from
 * left to right.
 */
#include "scrivel/tools/occurrences.hpp"

namespace scrivel {

std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> at;
  // Continues behind the whole match; an empty needle would never advance and the loop would not
  // end.
  for (auto found = text.find(needle); found != std::string_view::npos;
       found = text.find(needle, found + needle.size()))
    at.push_back(found);
  return at;
}

std::string replace_occurrences(std::string_view text, const std::vector<std::size_t>& at,
                                std::size_t needle_size, std::string_view replacement) {
  std::string out;
  std::size_t from = 0;
  for (auto position : at) {
    out.append(text, from, position - from);
    out += replacement;
    from = position + needle_size;
  }
  out.append(text, from);
  return out;
}

}  // namespace scrivel
