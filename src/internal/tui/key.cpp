#include "internal/tui/key.hpp"

#include <optional>
#include <string>

#include "internal/keys/keys.hpp"
#include "internal/tui/text.hpp"
#include "platform/utf.hpp"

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

Key csi_code(std::string_view digits_and_tilde) { return named_key("[" + std::string(digits_and_tilde)); }

// ESC "[" and what follows it (`rest`, at least one byte).
Key csi(std::string_view rest) {
  unsigned char third = rest[0];
  bool always = third == 'A' || third == 'B' || third == 'C' || third == 'D';
  bool final_only = third == 'Z' || third == 'H' || third == 'F';
  if (always || final_only) return csi_code(rest.substr(0, 1));
  if (rest.size() == 1) return Key::of(K::Unrecognized);
  if (third == '3' || third == '5' || third == '6') {
    if (rest[1] != '~') return Key::of(K::Unrecognized);
    return csi_code(rest.substr(0, 2));
  }
  if ((third != '1' && third != '2') || rest.size() == 2) return Key::of(K::Unrecognized);
  // Two digits and "~", or (paste brackets) three digits and "~".
  if (rest[2] == '~') return csi_code(rest.substr(0, 3));
  if (rest.size() >= 4 && rest[3] == '~' && rest.substr(0, 2) == "20") return csi_code(rest.substr(0, 4));
  return Key::of(K::Unrecognized);
}

Key escape_sequence(std::string_view after) {
  if (after.empty()) return Key::of(K::Escape);
  unsigned char next = after[0];
  if (after.size() == 1) return is_letter(next) ? Key::alt(lower(next)) : Key::of(K::Unrecognized);
  if (next == 'O') {
    char third = after[1];
    if (third == 'P' || third == 'Q' || third == 'R' || third == 'S') return named_key(after.substr(0, 2));
    return Key::alt('o');
  }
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
  // 0x00, 0x1C..0x1F, 0x80..0xFF: the first code point of the whole sequence as strict UTF-8.
  if (!platform::utf::is_valid(bytes)) return Key::of(K::Unrecognized);
  std::size_t pos = 0;
  return Key::character(next_code_point(bytes, pos));
}

}  // namespace internal::tui
