#include <cstdint>
#include <cstring>
#include <string>

#include "internal/keys/keys.hpp"
#include "internal/readline/readline.hpp"
#include "internal/readline/unicode/width/width.hpp"
#include "platform/text/terminal.hpp"
#include "platform/text/utf.hpp"

namespace internal::readline {

namespace {

constexpr std::int32_t kFallbackColumns = 80;

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of two or more bytes at `i` and its code point; 0 when none.
std::size_t decode_multi(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = at(i);
  std::size_t left = s.size() - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(static_cast<unsigned char>(at(i + 1)))) return 0;
    cp = ((b0 & 0x1F) << 6) | (at(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    unsigned b1 = at(i + 1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(static_cast<unsigned char>(at(i + 2)))) return 0;
    cp = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(i + 2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    unsigned b1 = at(i + 1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(static_cast<unsigned char>(at(i + 2))) ||
        !cont(static_cast<unsigned char>(at(i + 3))))
      return 0;
    cp = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

void append_number(std::string& out, int n) { out += std::to_string(n); }

// ESC [ `n` `final`: the cursor `n` cells the way the final byte names.
void append_cursor_move(std::string& out, int n, char final) {
  out += "\x1b[";
  append_number(out, n);
  out += final;
}

}  // namespace

namespace {

// The layout so far: columns taken on the current line (not yet wrapped) and the rows ended before it.
struct Layout {
  std::int64_t width = 0;
  std::int64_t rows = 0;
};

// Eight bytes that are all ASCII and neither tab nor line feed: one column each.
bool plain_ascii8(const char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  auto has_zero = [&](std::uint64_t x) { return ((x - ones) & ~x & high) != 0; };
  return (v & high) == 0 && !has_zero(v ^ (ones * 0x09)) && !has_zero(v ^ (ones * 0x0A));
}

void advance(Layout& l, std::string_view text, std::int32_t columns, bool continuation, int tab_width) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size() && plain_ascii8(text.data() + i)) {
      l.width += 8;
      i += 8;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == 0x09) {
      l.width += tab_width - (l.width % tab_width);
      ++i;
    } else if (b == 0x0A) {
      l.rows += (l.width + columns - 1) / columns;
      l.width = continuation ? 2 : 0;
      ++i;
    } else if (b < 0x80) {
      ++l.width;
      ++i;
    } else {
      char32_t cp = 0;
      std::size_t n = decode_multi(text, i, cp);
      if (n == 0) {
        ++l.width;
        ++i;
      } else {
        std::int64_t w = unicode::width::char_width_impl(cp).value_or(1);
        // A wide character that does not fit in the row's last column goes whole to the next row, as the
        // terminal puts it; the column it leaves is blank.
        std::int64_t column = l.width % columns;
        if (w > 1 && w <= columns && column + w > columns) l.width += columns - column;
        l.width += w;
        i += n;
      }
    }
  }
}

DisplayPosition finish(const Layout& l, std::int32_t columns) {
  return {static_cast<std::int32_t>(l.width % columns),
          static_cast<std::int32_t>(l.rows + l.width / columns)};
}

std::int32_t usable_columns(std::int32_t columns) { return columns < 1 ? kFallbackColumns : columns; }

}  // namespace

DisplayPosition display_position(std::string_view text, std::int32_t columns, bool continuation,
                                 int tab_width) {
  columns = usable_columns(columns);
  Layout l;
  advance(l, text, columns, continuation, tab_width < 1 ? 1 : tab_width);
  return finish(l, columns);
}

DisplayPosition Interface::get_cursor_pos() {
  std::string_view before = std::string_view(buffer).substr(0, static_cast<std::size_t>(cursor));
  // A prompt ending inside a multi-byte character is laid out together with what follows it.
  if (!prompt_text.empty() && static_cast<unsigned char>(prompt_text.back()) >= 0x80) {
    std::string text = prompt_text;
    text.append(before);
    return get_display_position(text);
  }
  std::int32_t cols = usable_columns(columns());
  int tab = tab_width < 1 ? 1 : tab_width;
  Layout l;
  advance(l, prompt_text, cols, multiline, tab);
  advance(l, before, cols, multiline, tab);
  return finish(l, cols);
}

namespace {

// Where a layout may stop and go on later with the same result: at a byte no character runs across (one
// that is not a UTF-8 continuation byte), found among the last few bytes of `s`; 0 when there is none.
std::size_t layout_split(std::string_view s) {
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  std::size_t k = s.size();
  while (k > 0 && s.size() - k < 4) {
    --k;
    if (!continuation(k)) return k;
  }
  return 0;
}

}  // namespace

std::pair<DisplayPosition, DisplayPosition> Interface::positions_around_append(std::string_view tail,
                                                                               bool continues_run) {
  std::int32_t cols = usable_columns(columns());
  int tab = tab_width < 1 ? 1 : tab_width;
  if (!prompt_text.empty() && static_cast<unsigned char>(prompt_text.back()) >= 0x80) {
    // A prompt ending inside a character: everything laid out together.
    append_layout_.valid = false;
    std::string text = prompt_text + buffer;
    Layout before;
    advance(before, text, cols, multiline, tab);
    text.append(tail);
    Layout after;
    advance(after, text, cols, multiline, tab);
    return {finish(before, cols), finish(after, cols)};
  }
  const AppendLayout& kept = append_layout_;
  Layout head;
  std::size_t split = 0;
  if (continues_run && kept.valid && kept.split <= buffer.size() && kept.columns == cols &&
      kept.multiline == multiline && kept.tab_width == tab && kept.prompt == prompt_text) {
    head = Layout{kept.width, kept.rows};
    split = kept.split;
  } else {
    split = layout_split(buffer);
    advance(head, prompt_text, cols, multiline, tab);
    advance(head, std::string_view(buffer).substr(0, split), cols, multiline, tab);
  }
  std::string rest = buffer.substr(split);
  Layout before = head;
  advance(before, rest, cols, multiline, tab);
  rest.append(tail);
  std::size_t next_split = layout_split(rest);
  Layout next_head = head;
  advance(next_head, std::string_view(rest).substr(0, next_split), cols, multiline, tab);
  Layout after = next_head;
  advance(after, std::string_view(rest).substr(next_split), cols, multiline, tab);
  append_layout_ = AppendLayout{
      true, split + next_split, next_head.width, next_head.rows, prompt_text, cols, multiline, tab};
  return {finish(before, cols), finish(after, cols)};
}

std::string shown(std::string_view bytes) {
  if (platform::utf::is_valid(bytes)) return platform::terminal::sanitize(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t run = 0;  // where the well-formed bytes not yet drawn begin
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    const std::size_t n = keys::char_length(rest).value_or(rest.size());
    if (platform::utf::is_valid(rest.substr(0, n))) {
      i += n;
      continue;
    }
    out += platform::terminal::sanitize(bytes.substr(run, i - run));
    for (std::size_t k = 0; k < n; ++k) out += "\xEF\xBF\xBD";
    i += n;
    run = i;
  }
  out += platform::terminal::sanitize(bytes.substr(run));
  return out;
}

std::string move_cursor_sequence(int dx, int dy) {
  std::string out;
  if (dx < 0) {
    append_cursor_move(out, -dx, 'D');
  } else if (dx > 0) {
    append_cursor_move(out, dx, 'C');
  }
  if (dy < 0) {
    append_cursor_move(out, -dy, 'A');
  } else if (dy > 0) {
    append_cursor_move(out, dy, 'B');
  }
  return out;
}

std::string cursor_to_sequence(int x, std::optional<int> y) {
  std::string out = "\x1b[";
  if (y) {
    append_number(out, *y + 1);
    out += ';';
  }
  append_number(out, x + 1);
  out += y ? 'H' : 'G';
  return out;
}

platform::Task<void> Interface::write_move_cursor(int dx, int dy) {
  co_await terminal_->write(move_cursor_sequence(dx, dy));
}

platform::Task<void> Interface::cursor_to(int x, std::optional<int> y) {
  co_await terminal_->write(cursor_to_sequence(x, y));
}

void Interface::set_line(std::string bytes) {
  if (bytes.find('\n') != std::string::npos) multiline = true;
  buffer = std::move(bytes);
}

platform::Task<void> Interface::refresh_line() {
  std::string text = prompt_text + buffer;
  DisplayPosition end = get_display_position(text);
  DisplayPosition cur = get_cursor_pos();
  // The whole redraw is one write: the terminal shows it at once, without a half-drawn line.
  std::string out;
  out.reserve(text.size() + 32);
  if (cursor_row > 0) {
    out += "\x1b[";
    append_number(out, cursor_row);
    out += 'A';
  }
  out += cursor_to_sequence(0);
  out += "\x1b[0J";
  out += prompt_text;
  if (!multiline) {
    out += shown(buffer);
  } else {
    bool first = true;
    for (std::string_view part : split(buffer, '\n')) {
      if (!first) out += "\n| ";
      out += shown(part);
      first = false;
    }
  }
  if (end.column == 0) out += ' ';
  out += cursor_to_sequence(cur.column);
  if (end.row > cur.row) {
    out += "\x1b[";
    append_number(out, end.row - cur.row);
    out += 'A';
  }
  co_await terminal_->write(out);
  cursor_row = cur.row;
  shown_ = true;
}

}  // namespace internal::readline
