#pragma once
// What the terminal key decoders share: the names of keys, where the bytes of one key end, and the table of
// the escape sequences that name keys. The line editor and the full-screen chat each build their own key
// values on top.

#include <cstddef>
#include <optional>
#include <string_view>

namespace internal::keys {

constexpr unsigned char kEsc = 0x1B;

// The name of a decoded key, in both decoders. Each gives the names its own key values need: only the line
// editor tells Return from Enter and gives Space, Clear and Insert; only the full-screen chat gives BackTab
// and the Ctrl and Alt letter keys. The decoder's key value carries the character of Char, Ctrl and Alt.
enum class Name {
  Char,
  Enter,   // line feed, 0x0A (in the full-screen chat carriage return too)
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
  BackTab,
  Escape,
  Space,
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

// A modifier the sequence itself implies (the rxvt forms and back-tab).
enum class Implied { None, Shift, Ctrl };

// A named key of the table. Back-tab is Tab with an implied Shift.
struct Named {
  std::string_view code;  // the bytes after ESC
  Name name;
  Implied implied = Implied::None;
};

// The named key whose sequence, without its ESC, is `code`; none for an unknown sequence.
std::optional<Named> named(std::string_view code);

// How many bytes at the front of `bytes` make up one key press, or none while the bytes end before the
// key does. A byte other than ESC is a key of its own; ESC, optionally doubled, takes the next byte with it,
// and when that is "O" or "[" the rest of an SS3 or CSI sequence: an optional digit for SS3; for CSI an
// optional second "[", up to three digits, and ";" with one digit, then the final byte.
std::optional<std::size_t> key_length(std::string_view bytes);

// How many bytes at the front of `bytes` (which begin with a byte other than ESC) make up one character
// key: a well-formed UTF-8 sequence, or else the maximal ill-formed subpart there (the longest start of a
// well-formed sequence, at least one byte), which reads as one U+FFFD as `decode_lossy` reads it; none
// while the bytes end inside a sequence that the bytes after them could still complete. A byte that cannot
// continue the sequence is never taken into it, so a stray lead byte before ESC leaves the ESC alone.
std::optional<std::size_t> char_length(std::string_view bytes);

}  // namespace internal::keys
