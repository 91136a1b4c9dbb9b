#pragma once
// UTF-8 text helpers. Text is held as UTF-8; wherever the system counts, limits, slices or orders text it
// does so in UTF-16 code units, which these helpers compute without converting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::utf {

// Raised when bytes that must be UTF-8 are not.
class Utf8Error : public PlatformError {
 public:
  explicit Utf8Error(std::size_t offset)
      : PlatformError("Invalid UTF-8 sequence at byte " + std::to_string(offset)), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// Offset of the first ill-formed byte, or npos when the bytes are valid UTF-8 (surrogates and overlong forms
// are ill-formed). A byte-order mark is valid and stays as U+FEFF.
std::size_t find_invalid(std::string_view bytes);
inline bool is_valid(std::string_view bytes) { return find_invalid(bytes) == std::string_view::npos; }
// Returns the bytes as text, raising Utf8Error on any ill-formed sequence.
std::string decode_strict(std::string_view bytes);
// Replaces every maximal ill-formed subsequence by U+FFFD.
std::string decode_lossy(std::string_view bytes);
// `bytes` past a leading byte-order mark (EF BB BF, U+FEFF), which Windows editors write at the start of a
// file saved as "UTF-8 with BOM"; the bytes as they are when there is none.
inline std::string_view without_byte_order_mark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
}

// Where `bytes`, cut off at a bound or at a block's end, last end at a character's end: their size, less an
// incomplete sequence at the end (a lead byte followed by fewer continuation bytes than it announces), which
// the bytes beyond the cut would complete. Whether the bytes are otherwise UTF-8 is left to their decoding.
std::size_t whole_characters_end(std::string_view bytes);

// How many bytes at the front of `bytes` make up one unit of lossy decoding: a well-formed sequence, or else
// the maximal ill-formed subpart there (at least one byte), which reads as one U+FFFD; none when `bytes` is
// empty or ends inside a sequence that the bytes after it could still complete.
std::optional<std::size_t> leading_unit_length(std::string_view bytes);

// Lossy decoding across reads: an incomplete sequence at the end of one chunk waits for the next.
class LossyDecoder {
 public:
  std::string feed(std::string_view chunk);
  // Flushes a dangling incomplete sequence as U+FFFD.
  std::string finish();

 private:
  std::string pending_;
};

// Number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view text);
// Byte offset in `text` of UTF-16 offset `units` (clamped to the text's end). An offset inside a surrogate
// pair moves back to the pair's start.
std::size_t byte_offset_of_utf16(std::string_view text, std::size_t units);
// The longest prefix of at most `units` UTF-16 code units that does not split a surrogate pair.
std::string_view truncate_utf16(std::string_view text, std::size_t units);
// Slice [begin, end) in UTF-16 units, never splitting a pair.
std::string_view slice_utf16(std::string_view text, std::size_t begin, std::size_t end);
// Text order: compares by UTF-16 code units (differs from byte order above U+FFFF). Returns <0, 0, >0.
int compare_utf16(std::string_view a, std::string_view b);
inline bool less_utf16(std::string_view a, std::string_view b) { return compare_utf16(a, b) < 0; }

// Conversions. to_utf16 expects valid UTF-8; from_utf16 replaces unpaired surrogates with U+FFFD.
std::u16string to_utf16(std::string_view text);
std::string from_utf16(std::u16string_view text);
// Appends the UTF-8 form of a code point (surrogates become U+FFFD).
void append_code_point(std::string& out, char32_t cp);
// Decodes one code point of valid UTF-8 at `pos`, advancing it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Blanks as the program's texts and records count them: space, tab, line feed and carriage return, no
// other character.
inline bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// `text` without blanks at either end.
std::string_view trim_blanks(std::string_view text);
inline std::string trimmed(std::string_view text) { return std::string(trim_blanks(text)); }
inline bool is_blank(std::string_view text) { return trim_blanks(text).empty(); }

// `text` in double quotes as debug forms show it: ", \\, newline, carriage return and tab escaped with a
// backslash, every other byte as it is.
std::string debug_quoted(std::string_view text);

}  // namespace platform::utf
