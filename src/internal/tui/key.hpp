#pragma once
// One decoded key of the full-screen UI and the decoder of a key's bytes.

#include <cstdint>
#include <string_view>

#include "internal/keys/keys.hpp"

namespace internal::tui {

struct Key {
  keys::Name kind = keys::Name::Unrecognized;
  // The code point of Char; the lower-case letter of Ctrl and Alt.
  char32_t ch = 0;

  static Key of(keys::Name k) { return Key{k, 0}; }
  static Key character(char32_t c) { return Key{keys::Name::Char, c}; }
  static Key ctrl(char c) { return Key{keys::Name::Ctrl, static_cast<char32_t>(c)}; }
  static Key alt(char c) { return Key{keys::Name::Alt, static_cast<char32_t>(c)}; }
  bool is_ctrl(char c) const { return kind == keys::Name::Ctrl && ch == static_cast<char32_t>(c); }
  bool operator==(const Key&) const = default;
};

// Decodes the bytes of one key as `read_key_bytes` gathers them; never fails (Unrecognized).
Key parse_key(std::string_view bytes);

}  // namespace internal::tui
