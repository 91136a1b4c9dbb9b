#include "internal/tui/key.hpp"

#include <optional>
#include <string>

#include "internal/keys/keys.hpp"
#include "internal/tui/text.hpp"
#include "platform/text/utf.hpp"

namespace internal::tui {

namespace {

using K = keys::Name;

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The UI's key for a named escape sequence; the keys the UI has no use for (Clear, Insert and the modified
// forms) are Unrecognized. The table's one Tab, the shifted form, is BackTab.
Key named_key(std::string_view code) {
  std::optional<keys::Named> n = keys::named(code);
  if (!n || n->name == K::Clear || n->name == K::Insert) return Key::of(K::Unrecognized);
  if (n->name == K::Tab) return Key::of(K::BackTab);
  if (n->implied != keys::Implied::None) return Key::of(K::Unrecognized);
  return Key::of(n->name);
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// ESC "[" and what follows it (`rest`, at least one byte), with the Linux console's second "[" before the
// function keys. A letter names the key by itself (the arrows, Home, End, back-tab and the console's F1 to
// F5); one to three digits and "~" name it by the table, which holds every form terminals send for Home and
// End ("1~", "7~", "4~", "8~"), Delete, the pages, the function keys and the paste brackets. Bytes after that
// are ignored; anything else, such as a modified "1;5A", is Unrecognized.
Key csi(std::string_view rest) {
  std::string code = "[";
  if (rest[0] == '[') {
    code += '[';
    rest.remove_prefix(1);
    if (rest.empty()) return Key::of(K::Unrecognized);
  }
  if (is_letter(rest[0])) return named_key(code + rest[0]);
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && is_digit(rest[digits])) ++digits;
  if (digits == 0 || digits == rest.size() || rest[digits] != '~') return Key::of(K::Unrecognized);
  return named_key(code.append(rest.substr(0, digits + 1)));
}

// ESC "O" and the byte after it: the keys the table names in that form (F1 to F4, Home and End, and the
// arrows of a terminal in application cursor mode); any other byte leaves Alt-o.
Key ss3(char third) {
  const std::string code{'O', third};
  if (std::optional<keys::Named> n = keys::named(code); n && n->implied == keys::Implied::None)
    return named_key(code);
  return Key::alt('o');
}

Key escape_sequence(std::string_view after) {
  if (after.empty()) return Key::of(K::Escape);
  unsigned char next = after[0];
  if (after.size() == 1) return is_letter(next) ? Key::alt(lower(next)) : Key::of(K::Unrecognized);
  if (next == 'O') return ss3(after[1]);
  if (next == '[') return csi(after.substr(1));
  return is_letter(next) ? Key::alt(lower(next)) : Key::of(K::Unrecognized);
}

}  // namespace

Key parse_key(std::string_view bytes) {
  if (bytes.empty()) return Key::of(K::Unrecognized);
  unsigned char b = bytes[0];
  if (b == 0x08 || b == 0x7F) return Key::of(K::Backspace);
  if (b == 0x09) return Key::of(K::Tab);
  if (b == 0x0A || b == 0x0D) return Key::of(K::Enter);
  if (b >= 0x20 && b <= 0x7E) return Key::character(b);
  if (b >= 0x01 && b <= 0x1A) return Key::ctrl(static_cast<char>(b | 0x60));
  if (b == 0x1B) return escape_sequence(bytes.substr(1));
  // 0x00, 0x1C..0x1F, 0x80..0xFF: the character the bytes begin with, or U+FFFD when they begin with an
  // ill-formed sequence (a Latin-1 byte, a cut or overlong sequence, a surrogate), as a lossy decoding
  // reads them.
  const std::size_t n = keys::char_length(bytes).value_or(bytes.size());
  const std::string_view first = bytes.substr(0, n);
  if (!platform::utf::is_valid(first)) return Key::character(0xFFFD);
  std::size_t pos = 0;
  return Key::character(next_code_point(first, pos));
}

}  // namespace internal::tui
