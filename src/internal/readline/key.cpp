#include "internal/readline/key.hpp"

#include <array>
#include <string_view>

namespace internal::readline {

namespace {

constexpr unsigned char kEsc = 0x1B;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_final(unsigned char c) { return c >= 0x41 && c <= 0x7A; }
bool is_terminator(unsigned char c) { return c == '$' || c == '^' || c == '~'; }

struct Named {
  std::string_view code;
  KeyName name;
  enum { None, Shift, Ctrl } forced = None;
};

constexpr std::array kNames = {
    Named{"[P", KeyName::F1},
    Named{"OP", KeyName::F1},
    Named{"[11~", KeyName::F1},
    Named{"[[A", KeyName::F1},
    Named{"[Q", KeyName::F2},
    Named{"OQ", KeyName::F2},
    Named{"[12~", KeyName::F2},
    Named{"[[B", KeyName::F2},
    Named{"[R", KeyName::F3},
    Named{"OR", KeyName::F3},
    Named{"[13~", KeyName::F3},
    Named{"[[C", KeyName::F3},
    Named{"[S", KeyName::F4},
    Named{"OS", KeyName::F4},
    Named{"[14~", KeyName::F4},
    Named{"[[D", KeyName::F4},
    Named{"[15~", KeyName::F5},
    Named{"[[E", KeyName::F5},
    Named{"[17~", KeyName::F6},
    Named{"[18~", KeyName::F7},
    Named{"[19~", KeyName::F8},
    Named{"[20~", KeyName::F9},
    Named{"[21~", KeyName::F10},
    Named{"[23~", KeyName::F11},
    Named{"[24~", KeyName::F12},
    Named{"[200~", KeyName::PasteStart},
    Named{"[201~", KeyName::PasteEnd},
    Named{"[A", KeyName::Up},
    Named{"OA", KeyName::Up},
    Named{"[B", KeyName::Down},
    Named{"OB", KeyName::Down},
    Named{"[C", KeyName::Right},
    Named{"OC", KeyName::Right},
    Named{"[D", KeyName::Left},
    Named{"OD", KeyName::Left},
    Named{"[E", KeyName::Clear},
    Named{"OE", KeyName::Clear},
    Named{"[F", KeyName::End},
    Named{"OF", KeyName::End},
    Named{"[4~", KeyName::End},
    Named{"[8~", KeyName::End},
    Named{"[H", KeyName::Home},
    Named{"OH", KeyName::Home},
    Named{"[1~", KeyName::Home},
    Named{"[7~", KeyName::Home},
    Named{"[2~", KeyName::Insert},
    Named{"[3~", KeyName::Delete},
    Named{"[5~", KeyName::PageUp},
    Named{"[[5~", KeyName::PageUp},
    Named{"[6~", KeyName::PageDown},
    Named{"[[6~", KeyName::PageDown},
    Named{"[a", KeyName::Up, Named::Shift},
    Named{"[b", KeyName::Down, Named::Shift},
    Named{"[c", KeyName::Right, Named::Shift},
    Named{"[d", KeyName::Left, Named::Shift},
    Named{"[e", KeyName::Clear, Named::Shift},
    Named{"[2$", KeyName::Insert, Named::Shift},
    Named{"[3$", KeyName::Delete, Named::Shift},
    Named{"[5$", KeyName::PageUp, Named::Shift},
    Named{"[6$", KeyName::PageDown, Named::Shift},
    Named{"[7$", KeyName::Home, Named::Shift},
    Named{"[8$", KeyName::End, Named::Shift},
    Named{"Oa", KeyName::Up, Named::Ctrl},
    Named{"Ob", KeyName::Down, Named::Ctrl},
    Named{"Oc", KeyName::Right, Named::Ctrl},
    Named{"Od", KeyName::Left, Named::Ctrl},
    Named{"Oe", KeyName::Clear, Named::Ctrl},
    Named{"[2^", KeyName::Insert, Named::Ctrl},
    Named{"[3^", KeyName::Delete, Named::Ctrl},
    Named{"[5^", KeyName::PageUp, Named::Ctrl},
    Named{"[6^", KeyName::PageDown, Named::Ctrl},
    Named{"[7^", KeyName::Home, Named::Ctrl},
    Named{"[8^", KeyName::End, Named::Ctrl},
    Named{"[Z", KeyName::Tab, Named::Shift},
};

// The code appended after the CSI introducer for the parameter bytes, and the modifier they carry.
void match_params(const std::string& p, std::string& code, int& modifier) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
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
    code += p[0];
    code += p[3];
    modifier = m(2);
  } else if (n == 4 && is_digit(u(0)) && p[1] == ';' && is_digit(u(2)) && is_final(u(3))) {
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
  auto named = [&](KeyName n) {
    key.name = n;
    key.meta = escaped;
  };
  if (ch == 0x0D) return named(KeyName::Return);
  if (ch == 0x0A) return named(KeyName::Enter);
  if (ch == 0x09) return named(KeyName::Tab);
  if (ch == 0x08 || ch == 0x7F) return named(KeyName::Backspace);
  if (ch == kEsc) return named(KeyName::Escape);
  if (ch == 0x20) return named(KeyName::Space);
  if (ch <= 0x1A && !escaped) {
    key.name = KeyName::Char;
    key.ch = static_cast<char32_t>(ch | 0x60);
    key.ctrl = true;
    return;
  }
  if (ch >= 'A' && ch <= 'Z') {
    named(KeyName::Char);
    key.ch = static_cast<char32_t>(ch - 'A' + 'a');
    key.shift = true;
    return;
  }
  if (is_digit(ch) || (ch >= 'a' && ch <= 'z')) {
    named(KeyName::Char);
    key.ch = ch;
    return;
  }
  key.name = KeyName::Undefined;
  key.meta = escaped;
}

}  // namespace

platform::Task<KeyPress> decode_key(std::function<platform::Task<unsigned char>()> read_byte) {
  std::string s;
  auto next = [&]() -> platform::Task<unsigned char> {
    unsigned char c = co_await read_byte();
    s += static_cast<char>(c);
    co_return c;
  };
  Key key;
  unsigned char ch = co_await next();
  bool escaped = false;
  if (ch == kEsc) {
    escaped = true;
    ch = co_await next();
    if (ch == kEsc) ch = co_await next();
  }
  if (escaped && (ch == 'O' || ch == '[')) {
    std::string code;
    int modifier = 0;
    if (ch == 'O') {
      code = "O";
      ch = co_await next();
      if (is_digit(ch)) {
        modifier = ch - '0' - 1;
        ch = co_await next();
      }
      code += static_cast<char>(ch);
    } else {
      code = "[";
      ch = co_await next();
      if (ch == '[') {
        code += '[';
        ch = co_await next();
      }
      std::string params(1, static_cast<char>(ch));
      auto more = [&]() -> platform::Task<unsigned char> {
        unsigned char c = co_await next();
        params += static_cast<char>(c);
        co_return c;
      };
      for (int i = 0; i < 3 && is_digit(ch); ++i) ch = co_await more();
      if (ch == ';') {
        ch = co_await more();
        if (is_digit(ch)) co_await more();
      }
      match_params(params, code, modifier);
    }
    key.ctrl = (modifier & 4) != 0;
    key.meta = (modifier & 10) != 0;
    key.shift = (modifier & 1) != 0;
    for (const Named& n : kNames) {
      if (n.code != code) continue;
      key.name = n.name;
      if (n.forced == Named::Shift) key.shift = true;
      if (n.forced == Named::Ctrl) key.ctrl = true;
      break;
    }
  } else {
    classify_byte(ch, escaped, key);
  }
  key.sequence = s;
  KeyPress press;
  if (!escaped) press.text = s;
  press.key = std::move(key);
  co_return press;
}

}  // namespace internal::readline
