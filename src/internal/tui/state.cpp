#include "internal/tui/state.hpp"

namespace internal::tui {

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = "\t\n\r ";
  std::size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(blanks);
  return text.substr(b, e - b + 1);
}

std::pair<std::string, std::string> parse_command(std::string_view text) {
  std::string_view t = trim_blanks(text);
  if (t.empty() || t.front() != '/') return {"", ""};
  t.remove_prefix(1);
  std::size_t space = t.find(' ');
  if (space == std::string_view::npos) return {std::string(t), ""};
  // Joining the remaining parts with one space each gives back the text after the first space.
  return {std::string(t.substr(0, space)), std::string(t.substr(space + 1))};
}

}  // namespace internal::tui
