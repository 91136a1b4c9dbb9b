#include "internal/tui/text.hpp"

#include <algorithm>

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

namespace {

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool is_skin_tone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool is_control(char32_t c) { return !width::char_width_impl(c).has_value(); }

}  // namespace

std::vector<Cluster> clusters(std::string_view text) {
  struct Point {
    std::size_t end;
    char32_t c;
    int columns;     // what it adds to the text's width, the characters to its right considered
    bool alone_too;  // whether it adds as much where the text ends right after it
  };
  std::vector<Point> points;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    points.push_back({pos, c, 0, true});
  }
  // The width table's own walk, right to left: a character's columns depend on what follows it (a joiner
  // and the emoji after it, a selector, a ligature's second half).
  width::WidthInfo right = width::state::PLAIN;
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    const auto [columns, left] = width::width_in_str(it->c, right);
    it->columns = columns;
    it->alone_too = width::width_in_str(it->c, width::state::PLAIN).first == columns;
    right = left;
  }
  std::vector<Cluster> out;
  int columns = 0, indicators = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    if (i > 0) {
      const Point& before = points[i - 1];
      // What stays with the character before: a mark, selector, joiner or tag of no width of its own, a
      // skin tone, what a joiner joins, a flag's second regional indicator, and whatever the character
      // before is counted differently for (a cut there would show it wider than it was counted).
      const bool joins =
          (!is_control(p.c) && width::char_width_impl(p.c) == 0) ||
          (is_skin_tone(p.c) && !is_control(before.c)) || (before.c == 0x200D && !is_control(p.c)) ||
          (is_regional_indicator(p.c) && is_regional_indicator(before.c) && indicators % 2 == 1) ||
          !before.alone_too;
      if (!joins) {
        out.push_back({before.end, std::max(columns, 0)});
        columns = indicators = 0;
      }
    }
    columns += p.columns;
    if (is_regional_indicator(p.c)) ++indicators;
  }
  if (!points.empty()) out.push_back({points.back().end, std::max(columns, 0)});
  return out;
}

bool is_context_free(char c) {
  return c >= 0x20 && c <= 0x7E && c != '#' && c != '*' && (c < '0' || c > '9');
}

namespace {

// The bytes a stretch holds at least.
constexpr std::size_t kStretch = 512;

// The end of the stretch of `text` that starts at `from` and is measured on its own: the first place at
// least `at_least` bytes on that falls between an ASCII character (never a joiner, and counted with plain
// text after it as alone) and a context-free one (plain text before it, whatever follows), or the text's
// end.
std::size_t stretch_end(std::string_view text, std::size_t from, std::size_t at_least) {
  for (std::size_t i = std::max(from + at_least, from + 1); i < text.size(); ++i)
    if (is_context_free(text[i]) && static_cast<unsigned char>(text[i - 1]) < 0x80) return i;
  return text.size();
}

// Calls `each(cluster)` for the clusters of `text` from `from` on (a place where a cluster begins), ends
// counted from the text's start, until it answers false. The text is measured a stretch at a time, each
// ending before a context-free character that follows an ASCII one: a cluster boundary there, and the
// columns of everything before it the same as in the whole text, so the clusters are those of
// `clusters(text)` and a text is never measured much past where the caller stops.
template <class Each>
void for_each_cluster(std::string_view text, std::size_t from, Each each) {
  while (from < text.size()) {
    const std::size_t end = stretch_end(text, from, kStretch);
    for (Cluster c : clusters(text.substr(from, end - from))) {
      c.end += from;
      if (!each(c)) return;
    }
    from = end;
  }
}

}  // namespace

std::size_t shown_end(std::string_view text, std::int32_t columns) {
  std::int64_t total = 0;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = stretch_end(text, from, kStretch);
    for (const Cluster& c : clusters(text.substr(from, end - from))) total += c.columns;
    if (total > columns) return end;
    from = end;
  }
  return text.size();
}

void wrap_spans(std::string_view text, std::size_t from, std::int32_t w, std::vector<Span>& out) {
  if (w < 1) w = 1;
  while (true) {
    std::size_t piece_end = text.find('\n', from);
    if (piece_end == std::string_view::npos) piece_end = text.size();
    const std::string_view piece = text.substr(0, piece_end);
    if (from == piece_end) {
      out.push_back({from, from});
    } else {
      // Greedy: each cluster goes on the line unless the line holds some and it would pass the width. A
      // piece that fits thus stays one line.
      std::size_t line_start = from, start = from;
      std::int32_t line_width = 0;
      for_each_cluster(piece, from, [&](const Cluster& c) {
        if (line_width > 0 && line_width + c.columns > w) {
          out.push_back({line_start, start});
          line_start = start;
          line_width = 0;
        }
        line_width += c.columns;
        start = c.end;
        return true;
      });
      out.push_back({line_start, piece_end});
    }
    if (piece_end == text.size()) return;
    from = piece_end + 1;
  }
}

std::int32_t text_width(std::string_view text) {
  std::int32_t total = 0;
  for_each_cluster(text, 0, [&](const Cluster& c) {
    total += c.columns;
    return true;
  });
  return total;
}

std::vector<std::string> wrap_text(std::string_view text, std::int32_t w) {
  std::vector<Span> spans;
  wrap_spans(text, 0, w, spans);
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (const Span& s : spans) out.emplace_back(text.substr(s.begin, s.end - s.begin));
  return out;
}

namespace {

// Where the longest start of the plain text `text` within `w` columns ends: after its last whole cluster
// that fits.
std::size_t fitting_end(std::string_view text, std::int32_t w) {
  std::int32_t total = 0;
  std::size_t end = 0;
  bool over = false;
  for_each_cluster(text, 0, [&](const Cluster& c) {
    total += c.columns;
    if (total > w) return !(over = true);
    end = c.end;
    return true;
  });
  return over ? end : text.size();
}

}  // namespace

std::string truncate_to_width(std::string_view text, std::int32_t w) {
  return std::string(text.substr(0, fitting_end(text, w)));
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

namespace {

// The visible text of a styled text, and where each of its bytes is in the styled text (one more entry: the
// styled text's end).
struct Visible {
  std::string text;
  std::vector<std::size_t> at;
};

Visible visible_part(std::string_view styled) {
  Visible out;
  walk_styled(
      styled,
      [&](char32_t, std::size_t begin, std::size_t end) {
        out.text.append(styled.substr(begin, end - begin));
        for (std::size_t i = begin; i < end; ++i) out.at.push_back(i);
        return true;
      },
      [](std::size_t, std::size_t) {});
  out.at.push_back(styled.size());
  return out;
}

}  // namespace

std::int32_t visible_width(std::string_view text) { return text_width(visible_part(text).text); }

std::string truncate_styled(std::string_view text, std::int32_t w) {
  if (w <= 0) return "";
  const Visible visible = visible_part(text);
  // Cut where the first visible byte left out begins: the escape sequences before it stay.
  std::string out(text.substr(0, visible.at[fitting_end(visible.text, w)]));
  out += "\x1b[0m";
  return out;
}

}  // namespace internal::tui
