/*
 * Feeds raw byte strings to parse_key and compares the decoded Key with the expected one, row by
 * row. The rows move from control and printable bytes through well-formed and ill-formed UTF-8 to
 * escape sequences named by a letter, by digits and "~", or after ESC "O". Each row is decoded by
 * its own call, so rows do not depend on their order.
 */
#include "internal/tui/key.hpp"

#include <gtest/gtest.h>

namespace internal::tui {
namespace {

using K = keys::Name;

// Two rows traced: 0x03 lies in 0x01..0x1A, and 0x03 | 0x60 is 0x63, so it is Ctrl with 'c'. In
// ESC "[1;5A" the digit scan stops after "1" at ';' instead of '~', so the key is Unrecognized and
// not Up.
TEST(TuiKey, Decoding) {
  struct Case {
    // A literal converted to std::string ends at its first NUL, so the NUL row builds its string
    // by length. A hex escape takes in every hex digit after it, so ESC followed by "b", "B" or
    // "1" is written as two adjacent literals.
    std::string bytes;
    // Keys made by Key::of carry ch 0, so those rows also require that no character is left in the
    // key.
    Key want;
  } cases[] = {
      {"", Key::of(K::Unrecognized)},
      {"a", Key::character('a')},
      {std::string(1, '\0'), Key::character(0)},
      {"\x03", Key::ctrl('c')},
      {"\x0f", Key::ctrl('o')},
      {"\x1a", Key::ctrl('z')},
      {"\x08", Key::of(K::Backspace)},
      {"\x7f", Key::of(K::Backspace)},
      {"\x09", Key::of(K::Tab)},
      {"\x0a", Key::of(K::Enter)},
      {"\x0d", Key::of(K::Enter)},
      {"\xe4\xb8\xad", Key::character(0x4E2D)},
      // Bytes that are not UTF-8: U+FFFD, as a lossy decoding reads the sequence they begin with.
      {"\x80", Key::character(0xFFFD)},
      {"\xe9", Key::character(0xFFFD)},
      {"\xe9\x1b[201~", Key::character(0xFFFD)},
      {"\xf0\x9f\x98", Key::character(0xFFFD)},
      {"\xc0\xaf", Key::character(0xFFFD)},
      {"\xed\xa0\x80", Key::character(0xFFFD)},
      {"\xff", Key::character(0xFFFD)},
      {"\xe4\xb8\xadz", Key::character(0x4E2D)},
      {"\x1b", Key::of(K::Escape)},
      {"\x1b"
       "b",
       Key::alt('b')},
      {"\x1b"
       "B",
       Key::alt('b')},
      {"\x1b"
       "1",
       Key::of(K::Unrecognized)},
      {"\x1b[", Key::of(K::Unrecognized)},
      {"\x1b[A", Key::of(K::Up)},
      {"\x1b[Axyz", Key::of(K::Up)},
      {"\x1b[B", Key::of(K::Down)},
      {"\x1b[C", Key::of(K::Right)},
      {"\x1b[D", Key::of(K::Left)},
      {"\x1b[H", Key::of(K::Home)},
      {"\x1b[F", Key::of(K::End)},
      {"\x1b[Z", Key::of(K::BackTab)},
      {"\x1b[3~", Key::of(K::Delete)},
      {"\x1b[3x", Key::of(K::Unrecognized)},
      {"\x1b[5~", Key::of(K::PageUp)},
      {"\x1b[6~", Key::of(K::PageDown)},
      {"\x1b[1;5A", Key::of(K::Unrecognized)},
      // Every form terminals send for Home and End.
      {"\x1b[1~", Key::of(K::Home)},
      {"\x1b[7~", Key::of(K::Home)},
      {"\x1b[H", Key::of(K::Home)},
      {"\x1bOH", Key::of(K::Home)},
      {"\x1b[4~", Key::of(K::End)},
      {"\x1b[8~", Key::of(K::End)},
      {"\x1b[F", Key::of(K::End)},
      {"\x1bOF", Key::of(K::End)},
      {"\x1b[1~x", Key::of(K::Home)},
      {"\x1b[1", Key::of(K::Unrecognized)},
      {"\x1b[2~", Key::of(K::Unrecognized)},  // Insert
      {"\x1b[9~", Key::of(K::Unrecognized)},
      {"\x1b[1;5H", Key::of(K::Unrecognized)},
      {"\x1b[7$", Key::of(K::Unrecognized)},  // shifted Home
      {"\x1b[[A", Key::of(K::F1)},            // the Linux console's function keys
      {"\x1b[[5~", Key::of(K::PageUp)},
      {"\x1b[[", Key::of(K::Unrecognized)},
      {"\x1b[P", Key::of(K::F1)},
      {"\x1bOA", Key::of(K::Up)},
      {"\x1bOD", Key::of(K::Left)},
      {"\x1bOP", Key::of(K::F1)},
      {"\x1bOS", Key::of(K::F4)},
      {"\x1bOx", Key::alt('o')},
      {"\x1bOa", Key::alt('o')},
      {"\x1b[11~", Key::of(K::F1)},
      {"\x1b[15~", Key::of(K::F5)},
      {"\x1b[16~", Key::of(K::Unrecognized)},
      {"\x1b[17~", Key::of(K::F6)},
      {"\x1b[20~", Key::of(K::F9)},
      {"\x1b[24~", Key::of(K::F12)},
      {"\x1b[200~", Key::of(K::PasteStart)},
      {"\x1b[201~", Key::of(K::PasteEnd)},
      {"\x1b[202~", Key::of(K::Unrecognized)},
      {"\x1bxy", Key::alt('x')},
      {"\x1b\x01z", Key::of(K::Unrecognized)},
  };
  for (const auto& c : cases) {
    Key got = parse_key(c.bytes);
    // Kind and character are checked apart so that a failure tells which one differs, and the loop
    // still goes on to the remaining rows.
    EXPECT_EQ(got.kind, c.want.kind) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.ch, c.want.ch) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace internal::tui
