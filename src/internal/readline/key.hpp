#pragma once
// Decoded key presses of the line editor: the key's name, its modifier flags and every byte read for it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/keys/keys.hpp"
#include "platform/loop/async.hpp"

namespace internal::readline {

struct Key {
  bool meta = false;
  keys::Name name = keys::Name::Unrecognized;
  char32_t ch = 0;  // the character of a `Char` key (letters in lower case, `shift` marks upper case)
  std::string sequence;
  bool ctrl = false;
  bool shift = false;

  bool is_char(char32_t c) const { return name == keys::Name::Char && ch == c; }
  bool operator==(const Key&) const = default;
};

struct KeyPress {
  // The raw byte of a key press that did not begin with ESC; absent for every press that began with ESC.
  std::optional<std::string> text;
  Key key;
};

// Reads the bytes of exactly one key press with `read_byte` (one to ten calls) and decodes them: single
// bytes, an ESC prefix as Meta, CSI and SS3 sequences with a modifier parameter, the rxvt Shift and Control
// forms and the Linux console's function keys. Unrecognised sequences give `Unrecognized`. There is no
// time-out: a lone ESC waits for the next byte. Errors of `read_byte` pass through (the bytes read so far are
// lost).
platform::Task<KeyPress> decode_key(std::function<platform::Task<unsigned char>()> read_byte);

// The same decoding of bytes already at hand: `bytes` are exactly the bytes of one key press.
KeyPress decode_key_bytes(std::string_view bytes);
// The key press at the front of `bytes` and, in `used`, how many bytes it took; none while the bytes end
// before the key press does.
std::optional<KeyPress> decode_buffered(std::string_view bytes, std::size_t& used);

}  // namespace internal::readline
