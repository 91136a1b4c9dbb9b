#include "internal/tui/text.hpp"

#include "internal/readline/unicode/width/width.hpp"

namespace internal::tui {

namespace width = internal::readline::unicode::width;

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  int len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 1) {
    ++pos;
    return lead;
  }
  if (len == 0 || pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = lead & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_of[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

std::int32_t code_point_width(char32_t c) { return width::char_width_impl(c).value_or(1); }

std::vector<std::string> wrap_text(std::string_view text, std::int32_t w) {
  if (w < 1) w = 1;
  std::vector<std::string> out;
  for (const std::string& piece : split_lines(text)) {
    if (width::str_width_impl(piece) <= w) {
      out.push_back(piece);
      continue;
    }
    std::string line;
    std::int32_t line_width = 0;
    std::size_t pos = 0;
    while (pos < piece.size()) {
      std::size_t start = pos;
      std::int32_t k = code_point_width(next_code_point(piece, pos));
      if (line_width > 0 && line_width + k > w) {
        out.push_back(std::move(line));
        line.assign(piece, start, pos - start);
        line_width = k;
      } else {
        line.append(piece, start, pos - start);
        line_width += k;
      }
    }
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

std::string truncate_to_width(std::string_view text, std::int32_t w) {
  std::int32_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    total += code_point_width(next_code_point(text, pos));
    if (total > w) return std::string(text.substr(0, start));
  }
  return std::string(text);
}

namespace {

// Walks a styled text, calling `visible(cp, begin, end)` for each code point outside escape sequences and
// `escape(begin, end)` for each code point inside one; stops when `visible` answers false.
template <class Visible, class Escape>
void walk_styled(std::string_view text, Visible visible, Escape escape) {
  std::size_t pos = 0;
  bool in_escape = false, just_started = false;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_code_point(text, pos);
    if (in_escape) {
      escape(start, pos);
      if (just_started && c == U'[') {
        just_started = false;
        continue;
      }
      just_started = false;
      if (c >= 0x40 && c <= 0x7E) in_escape = false;
    } else if (c == 0x1B) {
      escape(start, pos);
      in_escape = just_started = true;
    } else if (!visible(c, start, pos)) {
      return;
    }
  }
}

}  // namespace

std::int32_t visible_width(std::string_view text) {
  std::int32_t total = 0;
  walk_styled(
      text,
      [&](char32_t c, std::size_t, std::size_t) {
        total += code_point_width(c);
        return true;
      },
      [](std::size_t, std::size_t) {});
  return total;
}

std::string truncate_styled(std::string_view text, std::int32_t w) {
  if (w <= 0) return "";
  std::string out;
  std::int32_t total = 0;
  walk_styled(
      text,
      [&](char32_t c, std::size_t begin, std::size_t end) {
        total += code_point_width(c);
        if (total > w) return false;
        out.append(text.substr(begin, end - begin));
        return true;
      },
      [&](std::size_t begin, std::size_t end) { out.append(text.substr(begin, end - begin)); });
  out += "\x1b[0m";
  return out;
}

}  // namespace internal::tui
