#include "internal/tui/key.hpp"

#include "internal/tui/text.hpp"
#include "platform/utf.hpp"

namespace internal::tui {

namespace {

using K = Key::Kind;

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

Key tilde_sequence(std::string_view code) {
  struct Entry {
    std::string_view code;
    K kind;
  };
  static constexpr Entry table[] = {
      {"11", K::F1},  {"12", K::F2},  {"13", K::F3},          {"14", K::F4},       {"15", K::F5},
      {"17", K::F6},  {"18", K::F7},  {"19", K::F8},          {"20", K::F9},       {"21", K::F10},
      {"23", K::F11}, {"24", K::F12}, {"200", K::PasteStart}, {"201", K::PasteEnd}};
  for (const Entry& e : table)
    if (e.code == code) return Key::of(e.kind);
  return Key::of(K::Unrecognized);
}

// ESC "[" and what follows it (`rest`, at least one byte).
Key csi(std::string_view rest) {
  unsigned char third = rest[0];
  switch (third) {
    case 'A':
      return Key::of(K::Up);
    case 'B':
      return Key::of(K::Down);
    case 'C':
      return Key::of(K::Right);
    case 'D':
      return Key::of(K::Left);
    case 'Z':
      return Key::of(K::BackTab);
    case 'H':
      return Key::of(K::Home);
    case 'F':
      return Key::of(K::End);
    default:
      break;
  }
  if (rest.size() == 1) return Key::of(K::Unrecognized);
  if (third == '3' || third == '5' || third == '6') {
    if (rest[1] != '~') return Key::of(K::Unrecognized);
    return Key::of(third == '3' ? K::Delete : third == '5' ? K::PageUp : K::PageDown);
  }
  if ((third != '1' && third != '2') || rest.size() == 2) return Key::of(K::Unrecognized);
  // Two digits and "~", or (paste brackets) three digits and "~".
  if (rest[2] == '~') return tilde_sequence(rest.substr(0, 2));
  if (rest.size() >= 4 && rest[3] == '~' && rest.substr(0, 2) == "20")
    return tilde_sequence(rest.substr(0, 3));
  return Key::of(K::Unrecognized);
}

Key escape_sequence(std::string_view after) {
  if (after.empty()) return Key::of(K::Escape);
  unsigned char next = after[0];
  if (after.size() == 1) return is_letter(next) ? Key::alt(lower(next)) : Key::of(K::Unrecognized);
  if (next == 'O') {
    switch (after[1]) {
      case 'P':
        return Key::of(K::F1);
      case 'Q':
        return Key::of(K::F2);
      case 'R':
        return Key::of(K::F3);
      case 'S':
        return Key::of(K::F4);
      default:
        return Key::alt('o');
    }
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
