#include "internal/keys/keys.hpp"

#include <array>

#include "platform/text/utf.hpp"

namespace internal::keys {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr std::array kTable = {
    Named{"[P", Name::F1},
    Named{"OP", Name::F1},
    Named{"[11~", Name::F1},
    Named{"[[A", Name::F1},
    Named{"[Q", Name::F2},
    Named{"OQ", Name::F2},
    Named{"[12~", Name::F2},
    Named{"[[B", Name::F2},
    Named{"[R", Name::F3},
    Named{"OR", Name::F3},
    Named{"[13~", Name::F3},
    Named{"[[C", Name::F3},
    Named{"[S", Name::F4},
    Named{"OS", Name::F4},
    Named{"[14~", Name::F4},
    Named{"[[D", Name::F4},
    Named{"[15~", Name::F5},
    Named{"[[E", Name::F5},
    Named{"[17~", Name::F6},
    Named{"[18~", Name::F7},
    Named{"[19~", Name::F8},
    Named{"[20~", Name::F9},
    Named{"[21~", Name::F10},
    Named{"[23~", Name::F11},
    Named{"[24~", Name::F12},
    Named{"[200~", Name::PasteStart},
    Named{"[201~", Name::PasteEnd},
    Named{"[A", Name::Up},
    Named{"OA", Name::Up},
    Named{"[B", Name::Down},
    Named{"OB", Name::Down},
    Named{"[C", Name::Right},
    Named{"OC", Name::Right},
    Named{"[D", Name::Left},
    Named{"OD", Name::Left},
    Named{"[E", Name::Clear},
    Named{"OE", Name::Clear},
    Named{"[F", Name::End},
    Named{"OF", Name::End},
    Named{"[4~", Name::End},
    Named{"[8~", Name::End},
    Named{"[H", Name::Home},
    Named{"OH", Name::Home},
    Named{"[1~", Name::Home},
    Named{"[7~", Name::Home},
    Named{"[2~", Name::Insert},
    Named{"[3~", Name::Delete},
    Named{"[5~", Name::PageUp},
    Named{"[[5~", Name::PageUp},
    Named{"[6~", Name::PageDown},
    Named{"[[6~", Name::PageDown},
    Named{"[a", Name::Up, Implied::Shift},
    Named{"[b", Name::Down, Implied::Shift},
    Named{"[c", Name::Right, Implied::Shift},
    Named{"[d", Name::Left, Implied::Shift},
    Named{"[e", Name::Clear, Implied::Shift},
    Named{"[2$", Name::Insert, Implied::Shift},
    Named{"[3$", Name::Delete, Implied::Shift},
    Named{"[5$", Name::PageUp, Implied::Shift},
    Named{"[6$", Name::PageDown, Implied::Shift},
    Named{"[7$", Name::Home, Implied::Shift},
    Named{"[8$", Name::End, Implied::Shift},
    Named{"Oa", Name::Up, Implied::Ctrl},
    Named{"Ob", Name::Down, Implied::Ctrl},
    Named{"Oc", Name::Right, Implied::Ctrl},
    Named{"Od", Name::Left, Implied::Ctrl},
    Named{"Oe", Name::Clear, Implied::Ctrl},
    Named{"[2^", Name::Insert, Implied::Ctrl},
    Named{"[3^", Name::Delete, Implied::Ctrl},
    Named{"[5^", Name::PageUp, Implied::Ctrl},
    Named{"[6^", Name::PageDown, Implied::Ctrl},
    Named{"[7^", Name::Home, Implied::Ctrl},
    Named{"[8^", Name::End, Implied::Ctrl},
    Named{"[Z", Name::Tab, Implied::Shift},
};

}  // namespace

std::optional<Named> named(std::string_view code) {
  for (const Named& n : kTable)
    if (n.code == code) return n;
  return std::nullopt;
}

std::optional<std::size_t> key_length(std::string_view bytes) {
  // `i` is the index of the byte read last; every step first makes sure the byte it reads is there.
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  if (bytes.empty()) return std::nullopt;
  if (at(0) != kEsc) return 1;
  auto step = [&]() {
    ++i;
    return i < bytes.size();
  };
  if (!step()) return std::nullopt;
  if (at(i) == kEsc && !step()) return std::nullopt;
  unsigned char ch = at(i);
  if (ch == 'O') {
    if (!step()) return std::nullopt;
    if (is_digit(at(i)) && !step()) return std::nullopt;
  } else if (ch == '[') {
    if (!step()) return std::nullopt;
    if (at(i) == '[' && !step()) return std::nullopt;
    for (int k = 0; k < 3 && is_digit(at(i)); ++k)
      if (!step()) return std::nullopt;
    if (at(i) == ';') {
      if (!step()) return std::nullopt;
      if (is_digit(at(i)) && !step()) return std::nullopt;
    }
  }
  return i + 1;
}

std::optional<std::size_t> char_length(std::string_view bytes) {
  return platform::utf::leading_unit_length(bytes);
}

}  // namespace internal::keys
