#pragma once
// Decoded key presses of the line editor: the key's name, its modifier flags and every byte read for it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async.hpp"

namespace internal::readline {

enum class KeyName {
  Escape,
  Enter,   // line feed, 0x0A
  Return,  // carriage return, 0x0D
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  Insert,
  Clear,
  PageUp,
  PageDown,
  Tab,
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
  PasteStart,
  PasteEnd,
  Space,
  Char,  // carries one character in `Key::ch`
  Undefined,
};

struct Key {
  bool meta = false;
  KeyName name = KeyName::Undefined;
  char32_t ch = 0;  // the character of a `Char` key (letters in lower case, `shift` marks upper case)
  std::string sequence;
  bool ctrl = false;
  bool shift = false;

  bool is_char(char32_t c) const { return name == KeyName::Char && ch == c; }
  bool operator==(const Key&) const = default;
};

struct KeyPress {
  // The raw byte of a key press that did not begin with ESC; absent for every press that began with ESC.
  std::optional<std::string> text;
  Key key;
};

// Reads the bytes of exactly one key press with `read_byte` (one to ten calls) and decodes them: single
// bytes, an ESC prefix as Meta, CSI and SS3 sequences with a modifier parameter, the rxvt Shift and Control
// forms and the Linux console's function keys. Unrecognised sequences give `Undefined`. There is no time-out:
// a lone ESC waits for the next byte. Errors of `read_byte` pass through (the bytes read so far are lost).
platform::Task<KeyPress> decode_key(std::function<platform::Task<unsigned char>()> read_byte);

// The same decoding of bytes already at hand: `bytes` are exactly the bytes of one key press.
KeyPress decode_key_bytes(std::string_view bytes);
// The key press at the front of `bytes` and, in `used`, how many bytes it took; none while the bytes end
// before the key press does.
std::optional<KeyPress> decode_buffered(std::string_view bytes, std::size_t& used);

}  // namespace internal::readline
