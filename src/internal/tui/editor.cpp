/*
 * Implements a single-line text field: key handling, editing at the cursor and stepping through
 * submitted texts. handle_key maps a key to one of the editing methods, which work on the shared
 * text and cursor and use the offset helpers to step over whole code points. The cursor is an
 * index into the text, so code that shortens or replaces the text must set it again. History is
 * walked with an index whose value one past the newest entry means that no entry is being shown.
 */
#include "internal/tui/editor.hpp"

#include "platform/text/utf.hpp"

namespace internal::tui {

namespace {

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Length in code units of the code point starting at `i`.
std::int32_t cp_length(const std::u16string& t, std::size_t i) {
  // An unpaired half has length 1, so walks over malformed text still advance.
  return is_high(t[i]) && i + 1 < t.size() && is_low(t[i + 1]) ? 2 : 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that begins at unit `i`, or none where no code point begins there (the second half of a
// pair, or a first half without its second half).
std::optional<char32_t> code_point_at(const std::u16string& t, std::size_t i) {
  // `i` must be below the text's size. For U+1F600, stored as D83D DE00, the first half adds 0x3D
  // << 10 = 0xF400 and the second 0x200, which on top of 0x10000 gives 0x1F600.
  char16_t u = t[i];
  if (is_low(u) && i > 0 && is_high(t[i - 1])) return std::nullopt;
  if (is_high(u)) {
    if (i + 1 < t.size() && is_low(t[i + 1])) return 0x10000 + ((u - 0xD800) << 10) + (t[i + 1] - 0xDC00);
    return std::nullopt;
  }
  return u;
}

// Trims just these four characters, fewer than is_white_space knows, so a text of no-break spaces
// does not come out empty. The result is a view into `s` and must not outlive it.
std::u16string_view trim16(const std::u16string& s) {
  auto blank = [](char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::u16string_view(s).substr(b, e - b);
}

}  // namespace

// Walks from the start of the text, so the cost grows with the text's length. In "a", U+1F600, "b"
// the pair covers units 1 and 2: offsets 1 and 2 both give 3.
std::int32_t next_char_offset(const std::u16string& text, std::int32_t offset) {
  std::size_t s = 0;
  while (s < text.size()) {
    std::int32_t n = cp_length(text, s);
    if (static_cast<std::int32_t>(s) >= offset || static_cast<std::int32_t>(s) + n > offset)
      return static_cast<std::int32_t>(s) + n;
    s += static_cast<std::size_t>(n);
  }
  return static_cast<std::int32_t>(text.size());
}

std::int32_t previous_char_offset(const std::u16string& text, std::int32_t offset) {
  std::int32_t s = 0;
  while (static_cast<std::size_t>(s) < text.size()) {
    std::int32_t n = cp_length(text, static_cast<std::size_t>(s));
    // Stops at the first code point that reaches `offset`. In the same text offset 3 gives 1, the
    // start of the pair, and offset 4 gives 3. An offset past the end runs through the loop and
    // gives the text's size.
    if (s + n >= offset) break;
    s += n;
  }
  return offset <= 0 ? 0 : s;
}

Editor Editor::with_prompt(std::string p) {
  Editor e;
  e.prompt = std::move(p);
  return e;
}

std::string Editor::text_utf8() const { return platform::utf::from_utf16(text); }

void Editor::changed() {
  if (on_change) on_change(text);
}

// The result says whether the key belongs to the editor, not whether it changed something: Left at
// the start or Escape without a handler still gives true.
bool Editor::handle_key(const Key& key) {
  using K = keys::Name;
  const auto end = static_cast<std::int32_t>(text.size());
  switch (key.kind) {
    case K::Char:
      insert_char(key.ch);
      return true;
    case K::Enter:
      submit();
      return true;
    case K::Backspace:
      delete_left();
      return true;
    case K::Delete:
      delete_right();
      return true;
    case K::Up:
      history_prev();
      return true;
    case K::Down:
      history_next();
      return true;
    case K::Left:
      move_left();
      return true;
    case K::Right:
      move_right();
      return true;
    case K::Home:
      cursor = 0;
      return true;
    case K::End:
      cursor = end;
      return true;
    case K::Escape:
      if (on_escape) on_escape();
      return true;
    case K::Ctrl:
      switch (key.ch) {
        case U'a':
          cursor = 0;
          return true;
        case U'e':
          cursor = end;
          return true;
        case U'c':
          // A handler replaces the default action, so with one set the text stays unless the
          // handler clears it.
          if (on_ctrl_c)
            on_ctrl_c();
          else if (!text.empty())
            clear();
          return true;
        case U'd':
          // Ctrl-D reaches the handler on an empty text only; otherwise it does nothing but still
          // counts as used.
          if (text.empty() && on_ctrl_d) on_ctrl_d();
          return true;
        case U'k':
          text.erase(static_cast<std::size_t>(cursor));
          return true;
        case U'u':
          text.erase(0, static_cast<std::size_t>(cursor));
          cursor = 0;
          return true;
        case U'w':
          delete_word_left();
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

void Editor::insert_char(char32_t c) {
  std::u16string units;
  // Splits a code point above 0xFFFF into a pair. U+1F600 less 0x10000 is 0xF600: the upper bits
  // give 0x3D and so D83D, the lower ten 0x200 and so DE00. The cursor then moves by 2.
  if (c >= 0x10000 && c <= 0x10FFFF) {
    units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    units += static_cast<char16_t>(c);
  }
  text.insert(static_cast<std::size_t>(cursor), units);
  cursor += static_cast<std::int32_t>(units.size());
  changed();
}

void Editor::insert_text(std::u16string_view units) {
  text.insert(static_cast<std::size_t>(cursor), units);
  cursor += static_cast<std::int32_t>(units.size());
  changed();
}

void Editor::submit() {
  // The callback runs first because it is given the editor's own text, which is emptied below. It
  // is also called for an empty or blank text, which the history then leaves out.
  if (on_submit) on_submit(text);
  add_to_history(text);
  text.clear();
  cursor = 0;
}

void Editor::clear() {
  text.clear();
  cursor = 0;
}

void Editor::delete_left() {
  // Returning here keeps on_change from being called when there is nothing to delete.
  if (cursor == 0) return;
  std::int32_t p = previous_char_offset(text, cursor);
  text.erase(static_cast<std::size_t>(p), static_cast<std::size_t>(cursor - p));
  cursor = p;
  changed();
}

// The cursor stays, as the text after it moves up to it.
void Editor::delete_right() {
  if (cursor >= static_cast<std::int32_t>(text.size())) return;
  std::int32_t n = next_char_offset(text, cursor);
  text.erase(static_cast<std::size_t>(cursor), static_cast<std::size_t>(n - cursor));
  changed();
}

void Editor::move_left() {
  if (cursor > 0) cursor = previous_char_offset(text, cursor);
}

void Editor::move_right() {
  if (cursor < static_cast<std::int32_t>(text.size())) cursor = next_char_offset(text, cursor);
}

void Editor::delete_word_left() {
  std::int32_t p = cursor;
  // Reads the unit before `p`, so `p` must be above 0; both loops check that first.
  auto before = [&] { return code_point_at(text, static_cast<std::size_t>(p - 1)); };
  // Skips the white space next to the cursor, then the word before it: "hello world  " becomes
  // "hello ". Steps are one unit long, so both loops stop at a surrogate pair rather than split
  // it, and a pair right before the cursor means nothing is removed.
  while (p > 0) {
    auto c = before();
    if (!c || !is_white_space(*c)) break;
    --p;
  }
  while (p > 0) {
    auto c = before();
    if (!c || is_white_space(*c)) break;
    --p;
  }
  text.erase(static_cast<std::size_t>(p), static_cast<std::size_t>(cursor - p));
  cursor = p;
  changed();
}

void Editor::add_to_history(const std::u16string& entry) {
  // Only the newest entry is compared, so an older equal one may appear again. The entry is stored
  // untrimmed.
  if (!trim16(entry).empty() && (history.empty() || history.back() != entry)) {
    history.push_back(entry);
    if (history.size() > max_history) history.erase(history.begin());
  }
  // Set even when nothing was stored, so that the next Up starts from the newest entry.
  history_index = static_cast<std::int32_t>(history.size());
}

// The index must point at an existing entry. The text being typed is overwritten and not kept.
void Editor::load_history_entry() {
  text = history[static_cast<std::size_t>(history_index)];
  cursor = static_cast<std::int32_t>(text.size());
  changed();
}

void Editor::history_prev() {
  // Covers the oldest entry, an empty history and the -1 of a new editor.
  if (history_index <= 0) return;
  --history_index;
  load_history_entry();
}

void Editor::history_next() {
  const auto n = static_cast<std::int32_t>(history.size());
  // With two entries, Down goes from index 0 to 1, then to 2 with an empty text, and then does
  // nothing. In a new editor -1 equals n - 1, so the first Down empties the text and sets the
  // index to 0.
  if (history_index < n - 1) {
    ++history_index;
    load_history_entry();
  } else if (history_index == n - 1) {
    history_index = n;
    text.clear();
    cursor = 0;
    changed();
  }
}

}  // namespace internal::tui
