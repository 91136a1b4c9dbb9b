#pragma once
// One decoded key of the full-screen UI and the decoder of a key's bytes.

#include <cstdint>
#include <string_view>

namespace internal::tui {

struct Key {
  enum class Kind {
    Char,
    Enter,
    Backspace,
    Delete,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Tab,
    BackTab,
    Escape,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Ctrl,
    Alt,
    PasteStart,
    PasteEnd,
    Unrecognized,
  };
  Kind kind = Kind::Unrecognized;
  // The code point of Char; the lower-case letter of Ctrl and Alt.
  char32_t ch = 0;

  static Key of(Kind k) { return Key{k, 0}; }
  static Key character(char32_t c) { return Key{Kind::Char, c}; }
  static Key ctrl(char c) { return Key{Kind::Ctrl, static_cast<char32_t>(c)}; }
  static Key alt(char c) { return Key{Kind::Alt, static_cast<char32_t>(c)}; }
  bool is_ctrl(char c) const { return kind == Kind::Ctrl && ch == static_cast<char32_t>(c); }
  bool operator==(const Key&) const = default;
};

// Decodes the bytes of one key as `read_key_bytes` gathers them; never fails (Unrecognized).
Key parse_key(std::string_view bytes);

}  // namespace internal::tui
