/*
 * Turns the raw bytes of one key press into a `KeyPress`. Both `decode_buffered` and `decode_key`
 * let `keys::key_length` decide where the key ends, then pass exactly those bytes to
 * `decode_key_bytes`. There, ESC O and ESC [ sequences are reduced to a code without its modifier
 * and looked up with `keys::named`, while other input goes to `classify_byte`. No state is kept
 * between calls.
 */
#include "internal/readline/key.hpp"

#include <string_view>

#include "internal/keys/keys.hpp"

namespace internal::readline {

namespace {

using keys::kEsc;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// The range also covers the punctuation between `Z` and `a`, so `^` is both a final and a
// terminator; `match_params` therefore tests terminators first.
bool is_final(unsigned char c) { return c >= 0x41 && c <= 0x7A; }
bool is_terminator(unsigned char c) { return c == '$' || c == '^' || c == '~'; }

// The code appended after the CSI introducer for the parameter bytes, and the modifier they carry.
void match_params(const std::string& p, std::string& code, int& modifier) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  // The parameter is one more than its bit mask: `5` gives 4, Ctrl. `0` gives -1, which sets every
  // modifier flag.
  auto m = [&](std::size_t i) { return u(i) - '0' - 1; };
  std::size_t n = p.size();
  if (n == 1 && is_final(u(0))) {
    code += p;
  } else if (n == 2 && is_digit(u(0)) && is_terminator(u(1))) {
    code += p;
  } else if (n == 2 && is_digit(u(0)) && is_final(u(1))) {
    code += p[1];
    modifier = m(0);
  } else if (n == 3 && is_digit(u(0)) && is_digit(u(1)) && is_terminator(u(2))) {
    code += p;
  } else if (n == 4 && is_digit(u(0)) && p[1] == ';' && is_digit(u(2)) && is_terminator(u(3))) {
    // The modifier is cut out so that one table entry serves all variants: `3;5~` adds `3~` with
    // modifier 4.
    code += p[0];
    code += p[3];
    modifier = m(2);
  } else if (n == 4 && is_digit(u(0)) && p[1] == ';' && is_digit(u(2)) && is_final(u(3))) {
    // The leading digit is dropped: `1;5A` adds just `A`, the same code as a plain `[A`.
    code += p[3];
    modifier = m(2);
  } else if (n == 4 && is_digit(u(0)) && is_digit(u(1)) && is_digit(u(2)) && p[3] == '~') {
    code += p;
  } else if (n == 5 && is_digit(u(0)) && is_digit(u(1)) && p[2] == ';' && is_digit(u(3)) &&
             is_terminator(u(4))) {
    code += p.substr(0, 2);
    code += p[4];
    modifier = m(3);
  } else {
    code += p;
  }
}

void classify_byte(unsigned char ch, bool escaped, Key& key) {
  auto named = [&](keys::Name n) {
    key.name = n;
    key.meta = escaped;
  };
  if (ch == 0x0D) return named(keys::Name::Return);
  if (ch == 0x0A) return named(keys::Name::Enter);
  if (ch == 0x09) return named(keys::Name::Tab);
  if (ch == 0x08 || ch == 0x7F) return named(keys::Name::Backspace);
  if (ch == kEsc) return named(keys::Name::Escape);
  if (ch == 0x20) return named(keys::Name::Space);
  // Return, Tab and the other named controls must be matched before this, or 0x0D would become
  // Ctrl-M. Setting 0x60 maps 0x01 to `a`; after ESC these bytes end up `Unrecognized` with meta.
  if (ch <= 0x1A && !escaped) {
    key.name = keys::Name::Char;
    key.ch = static_cast<char32_t>(ch | 0x60);
    key.ctrl = true;
    return;
  }
  if (ch >= 'A' && ch <= 'Z') {
    named(keys::Name::Char);
    key.ch = static_cast<char32_t>(ch - 'A' + 'a');
    key.shift = true;
    return;
  }
  if (is_digit(ch) || (ch >= 'a' && ch <= 'z')) {
    named(keys::Name::Char);
    key.ch = ch;
    return;
  }
  key.name = keys::Name::Unrecognized;
  key.meta = escaped;
}

}  // namespace

KeyPress decode_key_bytes(std::string_view s) {
  std::size_t pos = 0;
  // Past the end reads as NUL, which ends every sequence; callers give whole keys (`keys::key_length`).
  auto next = [&]() -> unsigned char { return pos < s.size() ? static_cast<unsigned char>(s[pos++]) : 0; };
  Key key;
  unsigned char ch = next();
  bool escaped = false;
  if (ch == kEsc) {
    escaped = true;
    ch = next();
    // A doubled ESC counts as one prefix, so a third ESC is what yields the Escape key.
    if (ch == kEsc) ch = next();
  }
  if (escaped && (ch == 'O' || ch == '[')) {
    std::string code;
    int modifier = 0;
    if (ch == 'O') {
      code = "O";
      ch = next();
      if (is_digit(ch)) {
        modifier = ch - '0' - 1;
        ch = next();
      }
      code += static_cast<char>(ch);
    } else {
      code = "[";
      ch = next();
      if (ch == '[') {
        code += '[';
        ch = next();
      }
      std::string params(1, static_cast<char>(ch));
      auto more = [&]() {
        unsigned char c = next();
        params += static_cast<char>(c);
        return c;
      };
      // At most four parameter bytes are gathered before the `;` check, enough for `200~`.
      for (int i = 0; i < 3 && is_digit(ch); ++i) ch = more();
      if (ch == ';') {
        ch = more();
        if (is_digit(ch)) more();
      }
      match_params(params, code, modifier);
    }
    key.ctrl = (modifier & 4) != 0;
    // Mask 10 accepts either bit 2 or bit 8 as meta.
    key.meta = (modifier & 10) != 0;
    key.shift = (modifier & 1) != 0;
    // An unknown code keeps `Unrecognized` but retains the modifier flags set above.
    if (auto n = keys::named(code)) {
      key.name = n->name;
      if (n->implied == keys::Implied::Shift) key.shift = true;
      if (n->implied == keys::Implied::Ctrl) key.ctrl = true;
    }
  } else {
    classify_byte(ch, escaped, key);
  }
  key.sequence = std::string(s);
  KeyPress press;
  // Copied before `key` is moved into `press`.
  if (!escaped) press.text = key.sequence;
  press.key = std::move(key);
  return press;
}

std::optional<KeyPress> decode_buffered(std::string_view bytes, std::size_t& used) {
  std::optional<std::size_t> n = keys::key_length(bytes);
  if (!n) return std::nullopt;
  used = *n;
  return decode_key_bytes(bytes.substr(0, *n));
}

platform::Task<KeyPress> decode_key(std::function<platform::Task<unsigned char>()> read_byte) {
  std::string s;
  do {
    // Reading one byte at a time leaves the next key's bytes unread.
    s += static_cast<char>(co_await read_byte());
  } while (!keys::key_length(s));
  co_return decode_key_bytes(s);
}

}  // namespace internal::readline
