/*
 * Measures, in bytes, how far the cursor moves to cross one character or one word of UTF-8 text.
 * Character steps decode code points and join zero-width ones to the character before them; word
 * steps look only at byte classes. Malformed input is stepped over rather than rejected, but a
 * cursor outside the text ends the process.
 */
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "internal/readline/unicode/unicode.hpp"
#include "internal/readline/unicode/width/width.hpp"
#include "internal/readline/word.hpp"
#include "platform/text/shown.hpp"

namespace internal::readline {

namespace {

[[noreturn]] void invalid_index() {
  platform::terminal::say(stderr, "Invalid index for View");
  std::abort();
}

void check(std::string_view view, int cursor) {
  // A cursor equal to the size is valid: it stands after the last byte.
  if (cursor < 0 || static_cast<std::size_t>(cursor) > view.size()) invalid_index();
}

unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
bool is_cont(unsigned b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `i` and its code point, or 0 when none starts there.
int decode_forward(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned b0 = byte_at(s, i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  int len;
  // Bounds for the second byte. The narrower ones shut out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  unsigned b1 = byte_at(s, i + 1);
  if (b1 < lo || b1 > hi) return 0;
  for (int k = 2; k < len; ++k)
    if (!is_cont(byte_at(s, i + k))) return 0;
  // Keeps the payload bits of the lead byte, then adds six per continuation byte: E6 97 A5 gives
  // 0x6, 0x197, 0x65E5.
  cp = len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (int k = 1; k < len; ++k) cp = cp << 6 | (byte_at(s, i + k) & 0x3F);
  return len;
}

// Length of the well-formed sequence ending at `end` (exclusive), or 0 when none ends there.
int decode_backward(std::string_view s, std::size_t end, char32_t& cp) {
  for (int len = 1; len <= 4 && static_cast<std::size_t>(len) <= end; ++len) {
    std::size_t start = end - len;
    if (is_cont(byte_at(s, start))) continue;  // keep looking for the lead byte
    // The sequence must end exactly at `end`. In "a\x80" the lead found is 'a', whose length 1 is
    // not 2, so the result is 0.
    return decode_forward(s, start, cp) == len ? len : 0;
  }
  return 0;
}

bool is_word(unsigned b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_';
}
bool is_space(unsigned b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
// Bytes from 0x80 up fall in this class, so accented letters group with punctuation, not with
// words.
bool is_other(unsigned b) { return !is_word(b) && !is_space(b); }

}  // namespace

namespace unicode {

int char_size_left(std::string_view view, int cursor) {
  check(view, cursor);
  int sum = 0;
  std::size_t pos = static_cast<std::size_t>(cursor);
  // A printable ASCII character before the cursor is a character of its own.
  if (pos > 0 && byte_at(view, pos - 1) >= 0x20 && byte_at(view, pos - 1) < 0x7F) return 1;
  while (true) {
    if (pos == 0) return 0;
    char32_t cp;
    int len = decode_backward(view, pos, cp);
    // A malformed byte counts as one character, together with zero-width characters already
    // passed.
    if (len == 0) return sum + 1;
    std::optional<int> w = width::char_width_impl(cp);
    if (!w) return sum + 1;
    // For "e" + U+0301 with the cursor at 3, the mark adds 2 to sum, then "e" ends the walk with 2
    // + 1 = 3.
    if (*w > 0) return sum + len;
    sum += len;
    pos -= len;
    // Only zero-width characters came before the cursor, so there is no base to step onto.
    if (pos == 0) return 0;
  }
}

int char_size_right(std::string_view view, int cursor) {
  check(view, cursor);
  std::size_t pos = static_cast<std::size_t>(cursor);
  if (pos == view.size()) return 0;
  // Printable ASCII followed by ASCII (never a zero-width character) is one byte.
  if (byte_at(view, pos) >= 0x20 && byte_at(view, pos) < 0x7F &&
      (pos + 1 == view.size() || byte_at(view, pos + 1) < 0x80))
    return 1;
  int sum = 0;
  bool first = true;
  while (pos < view.size()) {
    char32_t cp;
    int len = decode_forward(view, pos, cp);
    // Never 0 here, so a caller always gets past a malformed byte.
    if (len == 0) return sum < 2 ? 1 : sum;
    std::optional<int> w = width::char_width_impl(cp);
    if (first) {
      sum += len;
      // A leading zero-width character has no base and is a step of its own.
      if (w && *w == 0) return sum;
      first = false;
    } else if (w && *w == 0) {
      sum += len;
    } else {
      return sum;
    }
    pos += len;
  }
  return sum;
}

}  // namespace unicode

int word_size_left(std::string_view view, int cursor) {
  check(view, cursor);
  std::size_t pos = static_cast<std::size_t>(cursor);
  if (pos == 0) return 0;
  while (pos > 0 && is_space(byte_at(view, pos - 1))) --pos;
  // With nothing but whitespace on the left, the step is a single byte.
  if (pos == 0) return 1;
  bool word = is_word(byte_at(view, pos - 1));
  while (pos > 0 && (word ? is_word(byte_at(view, pos - 1)) : is_other(byte_at(view, pos - 1)))) --pos;
  return cursor - static_cast<int>(pos);
}

// Measures to the right of the cursor, taking the whitespace after the word too: in "abc def ghi"
// from 0 it is 3 + 1 = 4.
int word_right_left(std::string_view view, int cursor) {
  check(view, cursor);
  std::size_t pos = static_cast<std::size_t>(cursor);
  if (pos >= view.size()) return 0;
  unsigned b = byte_at(view, pos);
  // Starting on whitespace crosses one byte, not the whole gap.
  if (is_space(b)) return 1;
  bool word = is_word(b);
  while (pos < view.size() && (word ? is_word(byte_at(view, pos)) : is_other(byte_at(view, pos)))) ++pos;
  if (pos < view.size() && is_space(byte_at(view, pos)))
    while (pos < view.size() && is_space(byte_at(view, pos))) ++pos;
  return static_cast<int>(pos) - cursor;
}

}  // namespace internal::readline
