#include "internal/readline/readline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/readline/fake_terminal_test.hpp"
#include "platform/text/utf.hpp"
#include "support/pace.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: awaited in the
// statement that calls them, or handlers the server or fake server owns while they run (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::readline {
namespace {

using testing::Editor;

const std::string ESC = "\x1b";

// ---- key decoding ----

KeyPress decode(const std::string& bytes, std::size_t* used = nullptr) {
  std::size_t pos = 0;
  KeyPress p = platform::block_on([](const std::string& b, std::size_t& at) -> platform::Task<KeyPress> {
    co_return co_await decode_key([&]() -> platform::Task<unsigned char> {
      if (at >= b.size()) throw Eof();
      co_return static_cast<unsigned char>(b[at++]);
    });
  }(bytes, pos));
  if (used) *used = pos;
  return p;
}

TEST(KeyDecoder, BytesAndSequences) {
  struct Case {
    std::string bytes;
    keys::Name name;
    char32_t ch;
    bool meta, ctrl, shift, has_text;
    std::size_t used;
  };
  using K = keys::Name;
  const Case cases[] = {
      {"a", K::Char, 'a', false, false, false, true, 1},
      {"A", K::Char, 'a', false, false, true, true, 1},
      {"\x01", K::Char, 'a', false, true, false, true, 1},
      {std::string(1, '\0'), K::Char, 0x60, false, true, false, true, 1},
      {"\x08", K::Backspace, 0, false, false, false, true, 1},
      {"\x7f", K::Backspace, 0, false, false, false, true, 1},
      {"\r", K::Return, 0, false, false, false, true, 1},
      {"\n", K::Enter, 0, false, false, false, true, 1},
      {" ", K::Space, 0, false, false, false, true, 1},
      {"\x1f", K::Unrecognized, 0, false, false, false, true, 1},
      {"\x1e", K::Unrecognized, 0, false, false, false, true, 1},
      {"\xc3", K::Unrecognized, 0, false, false, false, true, 1},
      {ESC + "\x7f", K::Backspace, 0, true, false, false, false, 2},
      {ESC + "a", K::Char, 'a', true, false, false, false, 2},
      {ESC + ESC + "a", K::Char, 'a', true, false, false, false, 3},
      {ESC + "\x01", K::Unrecognized, 0, true, false, false, false, 2},
      {ESC + ESC + ESC, K::Escape, 0, true, false, false, false, 3},
      {ESC + "[A", K::Up, 0, false, false, false, false, 3},
      {ESC + "OA", K::Up, 0, false, false, false, false, 3},
      {ESC + "[[A", K::F1, 0, false, false, false, false, 4},
      {ESC + ESC + "[A", K::Up, 0, false, false, false, false, 4},
      {ESC + "[1;5A", K::Up, 0, false, true, false, false, 6},
      {ESC + "[1;3C", K::Right, 0, true, false, false, false, 6},
      {ESC + "[1;2D", K::Left, 0, false, false, true, false, 6},
      {ESC + "O5A", K::Up, 0, false, true, false, false, 4},
      {ESC + "O0A", K::Up, 0, true, true, true, false, 4},
      {ESC + "[3;5~", K::Delete, 0, false, true, false, false, 6},
      {ESC + "[200~", K::PasteStart, 0, false, false, false, false, 6},
      {ESC + "[2^", K::Insert, 0, false, true, false, false, 4},
      {ESC + "[7$", K::Home, 0, false, false, true, false, 4},
      {ESC + "[Z", K::Tab, 0, false, false, true, false, 3},
      {ESC + "Oc", K::Right, 0, false, true, false, false, 3},
      {ESC + "[5]", K::Unrecognized, 0, false, true, false, false, 4},
      {ESC + "[1;10A", K::Unrecognized, 0, false, false, false, false, 6},
      {ESC + "[15~", K::F5, 0, false, false, false, false, 5},
      {ESC + "[[5~", K::PageUp, 0, false, false, false, false, 5},
  };
  for (const Case& c : cases) {
    std::size_t used = 0;
    KeyPress p = decode(c.bytes + "A", &used);
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(p.key.name, c.name);
    if (c.name == K::Char) EXPECT_EQ(p.key.ch, c.ch);
    EXPECT_EQ(p.key.meta, c.meta);
    EXPECT_EQ(p.key.ctrl, c.ctrl);
    EXPECT_EQ(p.key.shift, c.shift);
    EXPECT_EQ(p.text.has_value(), c.has_text);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(p.key.sequence, c.bytes.substr(0, c.used));
    if (c.has_text) EXPECT_EQ(*p.text, c.bytes.substr(0, 1));
  }
}

TEST(KeyDecoder, EndOfInputInsideASequence) {
  EXPECT_THROW(decode(ESC + "["), Eof);
  EXPECT_THROW(decode(ESC), Eof);
  EXPECT_THROW(decode(""), Eof);
}

// ---- layout and escape sequences ----

TEST(KeyDecoder, BytesAtHandDecodeAsReadOnesAndWaitForTheRest) {
  const std::string cases[] = {
      "a",        "Z",         "\x01",        "\x7f",        ESC,          ESC + "b",   ESC + ESC + "[A",
      ESC + "[A", ESC + "O5P", ESC + "[1;5C", ESC + "[200~", ESC + "[[5~", ESC + "[3$", ESC + "[123;4~",
      "\xe6"};
  for (const std::string& c : cases) {
    std::string seq = c == ESC ? ESC + ESC + ESC : c;
    std::size_t read = 0, used = 0;
    KeyPress expected = decode(seq + "tail", &read);
    std::optional<KeyPress> at_hand = decode_buffered(seq + "tail", used);
    ASSERT_TRUE(at_hand) << seq;
    EXPECT_EQ(at_hand->key, expected.key) << seq;
    EXPECT_EQ(at_hand->text, expected.text) << seq;
    EXPECT_EQ(used, read) << seq;
    for (std::size_t n = 0; n < read; ++n) EXPECT_FALSE(decode_buffered(seq.substr(0, n), used)) << seq;
  }
}

TEST(LineLayout, DisplayPosition) {
  struct Case {
    std::string text;
    int cols;
    bool cont;
    DisplayPosition pos;
  };
  const Case cases[] = {
      {"$ abc", 80, false, {5, 0}},
      {std::string(80, 'x'), 80, false, {0, 1}},
      {std::string(81, 'x'), 80, false, {1, 1}},
      {"$ a\nb", 80, true, {3, 1}},
      {"$ a\nb", 80, false, {1, 1}},
      {"$ a\n", 80, true, {2, 1}},
      {"a\t", 80, false, {4, 0}},
      {"abc\t", 80, false, {4, 0}},
      {"abcd\t", 80, false, {8, 0}},
      {"\xe4\xb8\xad", 80, false, {2, 0}},  // CJK
      {"\xc2\xa1", 80, false, {1, 0}},      // U+00A1
      {"\xff", 80, false, {1, 0}},          // invalid byte
      {"e\xcc\x81", 80, false, {1, 0}},     // combining mark
      {"\xe4\xb8", 80, false, {2, 0}},      // cut-off sequence: one column per byte
      {"\x01", 80, false, {1, 0}},          // control character
      {"", 80, false, {0, 0}},
      {"\n\n", 80, false, {0, 0}},  // empty lines add no rows
      {"abc", 0, false, {3, 0}},    // no width reported: 80 columns
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 80, false, {6, 0}},
      // A wide character that does not fit in the row's last column starts the next row.
      {"abcd\xe4\xb8\xad", 5, false, {2, 1}},
      {"abc\xe4\xb8\xad", 5, false, {0, 1}},
      {"abcd\xe4\xb8\xad\xe4\xb8\xad", 5, false, {4, 1}},
      {"\xe4\xb8\xad", 1, false, {0, 2}},  // wider than the terminal: no row to move it to
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_position(c.text, c.cols, c.cont, 4), c.pos) << c.text;
  }
}

TEST(LineLayout, CursorSequences) {
  EXPECT_EQ(move_cursor_sequence(-3, 2), ESC + "[3D" + ESC + "[2B");
  EXPECT_EQ(move_cursor_sequence(4, -1), ESC + "[4C" + ESC + "[1A");
  EXPECT_EQ(move_cursor_sequence(0, 0), "");
  EXPECT_EQ(cursor_to_sequence(0), ESC + "[1G");
  EXPECT_EQ(cursor_to_sequence(4, 2), ESC + "[3;5H");
}

// ---- redraw ----

TEST(LineRedraw, ExactBytes) {
  struct Case {
    std::string name, prompt, buffer;
    int cursor, cols;
    bool multiline;
    int cursor_row_before;
    std::string expected;
    int cursor_row_after;
  };
  const std::string x78(78, 'x');
  const Case cases[] = {
      {"short line", "$ ", "abc", 3, 80, false, 0, ESC + "[1G" + ESC + "[0J$ abc" + ESC + "[6G", 0},
      {"fills the row", "$ ", x78, 78, 80, false, 0, ESC + "[1G" + ESC + "[0J$ " + x78 + " " + ESC + "[1G",
       1},
      {"after a full row", "$ ", x78, 78, 80, false, 1,
       ESC + "[1A" + ESC + "[1G" + ESC + "[0J$ " + x78 + " " + ESC + "[1G", 1},
      {"cursor at start of a full row", "$ ", x78, 0, 80, false, 0,
       ESC + "[1G" + ESC + "[0J$ " + x78 + " " + ESC + "[3G" + ESC + "[1A", 0},
      {"multi-line", "$ ", "a\nb", 3, 80, true, 0, ESC + "[1G" + ESC + "[0J$ a\n| b" + ESC + "[4G", 1},
      {"trailing line feed", "$ ", "a\n", 2, 80, true, 0, ESC + "[1G" + ESC + "[0J$ a\n| " + ESC + "[3G", 1},
      {"empty", "", "", 0, 80, false, 0, ESC + "[1G" + ESC + "[0J " + ESC + "[1G", 0},
      {"wide characters", "$ ", "\xe4\xb8\xad\xe6\x96\x87", 3, 80, false, 0,
       ESC + "[1G" + ESC + "[0J$ \xe4\xb8\xad\xe6\x96\x87" + ESC + "[5G", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Editor e;
    e.state->cols = c.cols;
    e.rl->set_prompt(c.prompt);
    e.rl->set_line(c.buffer);
    e.rl->multiline = c.multiline;
    e.rl->cursor = c.cursor;
    e.rl->cursor_row = c.cursor_row_before;
    e.run(e.rl->refresh_line());
    ASSERT_EQ(e.state->writes.size(), 1u);
    EXPECT_EQ(e.state->writes[0], c.expected);
    EXPECT_EQ(e.rl->cursor_row, c.cursor_row_after);
  }
}

TEST(LineRedraw, SizeOrWriteFailureLeavesTheState) {
  Editor e;
  e.rl->set_line("abc");
  e.rl->cursor_row = 1;
  e.state->fail_size = true;
  EXPECT_THROW(e.run(e.rl->refresh_line()), trelmont::errno_::Errno);
  EXPECT_TRUE(e.state->writes.empty());
  e.state->fail_size = false;
  e.state->fail_write = true;
  EXPECT_THROW(e.run(e.rl->refresh_line()), trelmont::errno_::Errno);
  EXPECT_EQ(e.rl->cursor_row, 1);
}

TEST(LineRedraw, SetLineMarksMultiLine) {
  Editor e;
  e.rl->set_line("no feed");
  EXPECT_FALSE(e.rl->multiline);
  e.rl->set_line("one\nfeed");
  EXPECT_TRUE(e.rl->multiline);
  e.rl->set_line("plain");
  EXPECT_TRUE(e.rl->multiline);
  EXPECT_EQ(e.rl->cursor, 0);
}

TEST(LineRedraw, PromptAndCursorPosition) {
  Editor e;
  e.rl->set_prompt("$ ");
  EXPECT_EQ(e.rl->get_cursor_pos(), (DisplayPosition{2, 0}));
  e.rl->set_line("hello");
  e.rl->cursor = 3;
  e.run(e.rl->prompt(true));
  EXPECT_EQ(e.rl->cursor, 3);
  e.run(e.rl->prompt());
  EXPECT_EQ(e.rl->cursor, 0);
  EXPECT_EQ(e.state->writes.back(), ESC + "[1G" + ESC + "[0J$ hello" + ESC + "[3G");
}

// ---- editing ----

TEST(LineEditing, TypingAndMovingWithWideAndCombiningCharacters) {
  Editor e;
  e.rl->set_prompt("$ ");
  // "e" + U+0301 (combining acute), a CJK character, then "x".
  e.keys("e\xcc\x81\xe4\xb8\xadx");
  EXPECT_EQ(e.rl->buffer, "e\xcc\x81\xe4\xb8\xadx");
  e.clear();
  e.keys(ESC + "[D");  // Left over "x"
  EXPECT_EQ(e.rl->cursor, 6);
  EXPECT_EQ(e.state->all(), ESC + "[1D");
  e.clear();
  e.keys(ESC + "[D");  // Left over the wide character: two columns
  EXPECT_EQ(e.rl->cursor, 3);
  EXPECT_EQ(e.state->all(), ESC + "[2D");
  e.keys(ESC + "[D");  // Left over e + combining mark
  EXPECT_EQ(e.rl->cursor, 0);
  e.keys("\x06");  // Ctrl-F
  EXPECT_EQ(e.rl->cursor, 3);
  e.keys("\x04");  // Ctrl-D deletes the wide character
  EXPECT_EQ(e.rl->buffer, "e\xcc\x81x");
  e.keys("\x7f");  // Backspace removes e with its mark
  EXPECT_EQ(e.rl->buffer, "x");
  EXPECT_EQ(e.rl->cursor, 0);
}

TEST(LineEditing, AppendingThatWrapsWritesTheTextAndKeepsTheCursorRow) {
  Editor e;
  e.state->cols = 10;
  e.rl->set_prompt("$ ");
  e.keys("1234567");
  e.clear();
  // Fills the row: the text, then a space and a carriage return take the cursor out of the terminal's
  // deferred wrap onto the next row.
  e.keys("8");
  EXPECT_EQ(e.state->writes, std::vector<std::string>{"8 " + ESC + "[1G"});
  EXPECT_EQ(e.rl->cursor_row, 1);
  e.clear();
  e.keys("9");  // on the same row: redrawn from the prompt's row
  ASSERT_EQ(e.state->writes.size(), 1u);
  EXPECT_EQ(e.state->writes[0].substr(0, 8), ESC + "[1A" + ESC + "[1G");
}

TEST(LineEditing, AWrappedLineIsRedrawnFromItsFirstRow) {
  struct Case {
    std::string name, run;
    int cols, rows_up;
  };
  const std::string wide = "\xe4\xb8\xad\xf0\x9f\x98\x80";  // a CJK character and an emoji, two columns each
  std::string wide_run;
  for (int i = 0; i < 25; ++i) wide_run += wide;
  const Case cases[] = {
      {"ASCII over two rows", std::string(60, 'a'), 40, 1},
      {"ASCII over four rows", std::string(60, 'a'), 20, 3},
      {"wide characters over three rows", wide_run, 40, 2},
      // At an odd width a wide character that does not fit the last column starts the next row.
      {"wide characters at an odd width", wide_run, 41, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Editor e;
    e.state->cols = c.cols;
    e.rl->set_prompt("$ ");
    e.keys("x");
    // One run of text, as a terminal delivers typed-ahead keys in one read.
    e.run(e.rl->insert_string(c.run));
    EXPECT_EQ(e.rl->cursor_row, c.rows_up);
    e.keys(ESC + "[D" + ESC + "[D");
    e.clear();
    e.keys("X");
    ASSERT_EQ(e.state->writes.size(), 1u);
    const std::string up = ESC + "[" + std::to_string(c.rows_up) + "A" + ESC + "[1G" + ESC + "[0J$ x";
    EXPECT_EQ(e.state->writes[0].substr(0, up.size()), up);
    e.clear();
    e.keys("\x15");  // Ctrl-U: cleared from the first row down
    ASSERT_EQ(e.state->writes.size(), 1u);
    EXPECT_EQ(e.state->writes[0].substr(0, up.size() - 3), up.substr(0, up.size() - 3));
    EXPECT_EQ(e.rl->cursor_row, 0);
  }
}

TEST(LineEditing, WordMovesAndDeletes) {
  Editor e;
  e.keys("foo bar.baz qux");
  e.keys(ESC + "b");  // Meta-b
  EXPECT_EQ(e.rl->cursor, 12);
  e.keys(ESC + "[1;5D");  // ctrl+Left
  EXPECT_EQ(e.rl->cursor, 8);
  e.keys("\x17");  // Ctrl-W
  EXPECT_EQ(e.rl->buffer, "foo barbaz qux");
  EXPECT_EQ(e.rl->cursor, 7);
  e.keys(ESC + "d");  // Meta-d takes the word and the space behind it
  EXPECT_EQ(e.rl->buffer, "foo barqux");
  e.keys("\x01" + ESC + "f");  // Ctrl-A, Meta-f
  EXPECT_EQ(e.rl->cursor, 4);
  e.keys(ESC + "\x7f");  // Meta-Backspace
  EXPECT_EQ(e.rl->buffer, "barqux");
}

TEST(LineEditing, CtrlDAndUnboundKeys) {
  Editor e;
  e.keys("ab\x01\x04");
  EXPECT_EQ(e.rl->buffer, "b");
  e.keys("\x05\x04");  // at the end: nothing
  EXPECT_EQ(e.rl->buffer, "b");
  // Meta-x, ctrl+Up, ctrl+shift+Left and Escape change nothing.
  e.keys(ESC + "x" + ESC + "[1;5A" + ESC + "[1;6D" + ESC + ESC + ESC);
  EXPECT_EQ(e.rl->buffer, "b");
  EXPECT_EQ(e.rl->cursor, 1);
  e.keys(ESC + "[1;2D");  // shift+Left moves like Left
  EXPECT_EQ(e.rl->cursor, 0);
  e.keys("\x0b\x0b");  // Ctrl-K twice
  EXPECT_EQ(e.rl->buffer, "");
  EXPECT_THROW(e.keys("\x04"), Eof);
  EXPECT_THROW(e.keys("\x03"), Aborted);
}

TEST(LineEditing, KillRingYankAndYankPop) {
  Editor e;
  e.keys(
      "a\x15"
      "b\x15"
      "b\x15");  // kill a, kill b, kill b again
  ASSERT_EQ(e.rl->kill_ring.size(), 2u);
  e.keys("\x19");  // Ctrl-Y
  EXPECT_EQ(e.rl->buffer, "b");
  e.keys(ESC + "y");
  EXPECT_EQ(e.rl->buffer, "a");
  e.keys(ESC + "y");
  EXPECT_EQ(e.rl->buffer, "b");
  e.keys("z" + ESC + "y");  // Meta-y after another key does nothing
  EXPECT_EQ(e.rl->buffer, "bz");

  Editor many;
  for (int i = 0; i < 33; ++i) many.keys(std::string(1, static_cast<char>('A' + i)) + "\x15");
  EXPECT_EQ(many.rl->kill_ring.size(), 32u);
  EXPECT_EQ(many.rl->kill_ring.front(), "B");
}

TEST(LineEditing, UndoAndRedo) {
  Editor e;
  e.keys("abc");
  e.keys("\x1f");
  EXPECT_EQ(e.rl->buffer, "ab");
  e.keys("\x1f\x1f");
  EXPECT_EQ(e.rl->buffer, "");
  e.keys("\x1f");  // empty stack: nothing
  EXPECT_EQ(e.rl->buffer, "");
  e.keys("\x1e");  // Ctrl-^ redoes
  EXPECT_EQ(e.rl->buffer, "a");
  EXPECT_EQ(e.rl->cursor, 1);
  // Backspace at 0 records nothing; Ctrl-U at 0 does.
  Editor f;
  f.keys("\x7f");
  EXPECT_TRUE(f.rl->undo_stack.empty());
  f.keys("\x15");
  EXPECT_EQ(f.rl->undo_stack.size(), 1u);
  EXPECT_TRUE(f.rl->kill_ring.empty());

  Editor g;
  g.keys(std::string(2049, 'q'));
  EXPECT_EQ(g.rl->undo_stack.size(), 2048u);
  EXPECT_EQ(g.rl->undo_stack.front().buffer, "q");
}

TEST(LineEditing, ReturnFollowedByLineFeedSubmitsOnce) {
  Editor e;
  e.keys("one\r\n");
  EXPECT_EQ(e.rl->events.lines.size(), 1u);
  e.keys("two\r");
  e.clock.advance(501);
  e.keys("\n");
  EXPECT_EQ(e.rl->events.lines.size(), 3u);
  e.keys("\r");
  e.keys("x\n");  // a key between the two: the line feed submits
  EXPECT_EQ(e.rl->events.lines.size(), 5u);
}

TEST(LineEditing, MultiLineVerticalMoves) {
  Editor e;
  e.rl->set_prompt("$ ");
  e.rl->set_line("0123456789ab\nxyz\n0123456789abcdef");
  e.rl->cursor = 8;  // display column 10 of the first line
  e.rl->goal_column = -1;
  e.keys(ESC + "[B");
  EXPECT_EQ(e.rl->cursor, 16);  // the end of "xyz"
  EXPECT_EQ(e.rl->goal_column, 10);
  e.keys(ESC + "[B");
  EXPECT_EQ(e.rl->cursor, 25);  // column 10 of the third line (byte 8 of it)
  e.keys(ESC + "[A" + ESC + "[A");
  EXPECT_EQ(e.rl->cursor, 8);
  // Up on the first row recalls history instead.
  e.rl->history.add_history("old", false, false);
  e.keys(ESC + "[A");
  EXPECT_EQ(e.rl->buffer, "old");
}

// ---- history ----

TEST(InputHistory, StoringLines) {
  HistoryManager h(1000);
  EXPECT_EQ(h.add_history("a", false, false), "a");
  h.add_history("a", false, false);
  EXPECT_EQ(h.entries.size(), 1u);
  h.add_history("b", false, false);
  h.add_history("a", false, false);
  EXPECT_EQ(h.entries.size(), 3u);
  EXPECT_EQ(h.add_history("  ", false, false), "  ");
  EXPECT_EQ(h.add_history("", false, false), "");
  EXPECT_EQ(h.entries.size(), 3u);
  for (int i = 0; i < 1000; ++i) h.add_history(std::to_string(i), false, false);
  EXPECT_EQ(h.entries.size(), 1000u);
  EXPECT_EQ(h.entries.front(), "0");

  HistoryManager m(10);
  m.add_history("x", false, false);
  EXPECT_EQ(m.add_history("one\ntwo", false, false), "two\rone");
  EXPECT_EQ(m.add_history("one\ntwo", true, false), "one\rtwo");
  EXPECT_EQ(m.entries, (std::deque<std::string>{"x", "two\rone"}));
}

TEST(InputHistory, BrowsingWithAndWithoutPrefix) {
  Editor e;
  for (const char* l : {"x", "y", "z"}) e.rl->history.add_history(l, false, false);
  e.keys("\x10");
  EXPECT_EQ(e.rl->buffer, "z");
  e.keys("\x10\x10");
  EXPECT_EQ(e.rl->buffer, "x");
  e.keys("\x10");
  EXPECT_EQ(e.rl->buffer, "x");
  e.keys("\x0e");
  EXPECT_EQ(e.rl->buffer, "y");
  e.keys("\x0e\x0e");
  EXPECT_EQ(e.rl->buffer, "");
  EXPECT_EQ(e.rl->history.index, -1);

  HistoryManager h(10);
  for (const char* l : {"xa", "y", "za"}) h.add_history(l, false, false);
  // A prefix only "za" begins with.
  EXPECT_EQ(h.navigate_to_previous("z"), "za");
  EXPECT_EQ(h.navigate_to_previous("z"), "z");
  EXPECT_EQ(h.index, 3);
  EXPECT_EQ(h.navigate_to_previous("z"), std::nullopt);
  EXPECT_EQ(h.navigate_to_next("z"), "za");
}

TEST(InputHistory, UpSearchesWithTheTextBeforeTheCursor) {
  Editor e;
  for (const char* l : {"git status", "ls", "git commit"}) e.rl->history.add_history(l, false, false);
  e.keys("git");
  e.keys(ESC + "[A");
  EXPECT_EQ(e.rl->buffer, "git commit");
  e.keys(ESC + "[A");
  EXPECT_EQ(e.rl->buffer, "git status");
  e.keys(ESC + "[B" + ESC + "[B");
  EXPECT_EQ(e.rl->buffer, "git");
  // Each recall recorded an undo state.
  e.keys("\x1f");
  EXPECT_EQ(e.rl->buffer, "git commit");
}

TEST(InputHistory, KeptInAFileAcrossEditors) {
  std::string dir = ::testing::TempDir() + "rl_history_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/history";
  std::filesystem::remove(path);
  {
    Editor e;
    e.rl->keep_history_in(path);
    EXPECT_TRUE(e.rl->history.entries.empty());
    e.keys("first\r");
    e.clock.advance(1000);
    e.keys("two\x0alines\r");  // a line feed byte is Enter: two lines
  }
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Editor next;
  next.rl->keep_history_in(path);
  EXPECT_EQ(next.rl->history.entries, (std::deque<std::string>{"first", "two", "lines"}));
  next.keys("\x10");
  EXPECT_EQ(next.rl->buffer, "lines");
  std::filesystem::remove_all(dir);
}

// ---- completion ----

TEST(TabCompletion, CommonPrefix) {
  EXPECT_EQ(common_prefix({}), "");
  EXPECT_EQ(common_prefix({"abc"}), "abc");
  EXPECT_EQ(common_prefix({"status", "stash"}), "sta");
  EXPECT_EQ(common_prefix({"\xc3\xa9"
                           "a",
                           "\xc3\xa9"
                           "b"}),
            "\xc3\xa9");
  EXPECT_EQ(common_prefix({"\xc3\xa9", "\xc3\xa8"}), "");
}

struct CompletionCase {
  std::string buffer;
  std::vector<std::string> candidates;
  std::string completed;
  std::string after_one_tab;
  bool lists_on_second_tab;
};

TEST(TabCompletion, InsertsWhatTheCandidatesAgreeOn) {
  const CompletionCase cases[] = {
      {"gi", {"git"}, "gi", "git", false},
      {"co", {"commit", "config"}, "co", "co", true},
      {"st", {"status", "stash"}, "st", "sta", false},
      {"a", {"ab", "ax", "abc"}, "a", "a", true},
      {"\xc3\xa9",
       {"\xc3\xa9"
        "a",
        "\xc3\xa9"
        "b"},
       "\xc3\xa9",
       "\xc3\xa9",
       true},
      {"\xc3\xa9",
       {"\xc3\xa9"
        "ab",
        "\xc3\xa9"
        "ac"},
       "\xc3\xa9",
       "\xc3\xa9"
       "a",
       false},
      {"q", {}, "q", "q", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    Editor e;
    e.rl->completion_enabled = true;
    std::vector<std::string> asked;
    e.rl->completer =
        [&](std::string before) -> platform::Task<std::pair<std::vector<std::string>, std::string>> {
      asked.push_back(before);
      co_return std::make_pair(c.candidates, c.completed);
    };
    e.keys(c.buffer);
    e.clear();
    e.keys("\t");
    EXPECT_EQ(e.rl->buffer, c.after_one_tab);
    EXPECT_EQ(asked.back(), c.buffer);
    bool listed_first = e.state->all().find("\r\n") != std::string::npos;
    EXPECT_FALSE(listed_first);
    if (c.after_one_tab == c.buffer) {
      e.clear();
      e.keys("\t");
      bool listed = e.state->all().find("\r\n") != std::string::npos;
      EXPECT_EQ(listed, c.lists_on_second_tab);
    }
  }
}

TEST(TabCompletion, ListingLayout) {
  auto listing = [](std::vector<std::string> candidates, int cols) {
    Editor e;
    e.state->cols = cols;
    e.run(e.rl->tab_completer(true, {candidates, ""}));
    return e.state->writes.at(0);
  };
  EXPECT_EQ(listing({"aaaaaa", "bbbbbb", "ccc"}, 20), "\r\naaaaaa  bbbbbb\r\nccc\r\n\r\n");
  EXPECT_EQ(listing({"aaaaaa", "bbbbbb"}, 4), "\r\naaaaaa\r\nbbbbbb\r\n\r\n");
  EXPECT_EQ(listing({"ab", "", "cd"}, 80), "\r\nab\r\n\r\ncd\r\n\r\n");
  EXPECT_EQ(listing({"ab", "cd", ""}, 80), "\r\nab  cd\r\n\r\n");
  EXPECT_EQ(listing({"\xe4\xb8\xad", "x"}, 80), "\r\n\xe4\xb8\xad  x\r\n\r\n");
}

TEST(TabCompletion, FailureIsReportedOnTheLine) {
  Editor e;
  e.rl->completion_enabled = true;
  e.rl->completer = [](std::string) -> platform::Task<std::pair<std::vector<std::string>, std::string>> {
    throw platform::Failure("E");
    co_return std::make_pair(std::vector<std::string>{}, std::string());
  };
  e.keys("ab");
  e.clear();
  e.keys("\t");
  EXPECT_EQ(e.state->all(), "Tab completion error: Failure(E)");
  EXPECT_EQ(e.rl->buffer, "ab");
  // Without completion switched on, Tab is text.
  Editor plain;
  plain.keys("\t");
  EXPECT_EQ(plain.rl->buffer, "\t");
}

// ---- pipeline ----

// The catch-up on typed keys returns at once when nothing waits, and otherwise once what waited was handled:
// a Ctrl-C typed before it is counted by then.
TEST(LineEditor, KeysTakenHandlesWhatWaitsFirst) {
  Editor e;
  platform::block_on([](Editor& ed) -> platform::Task<void> {
    co_await ed.rl->keys_taken();
    EXPECT_EQ(ed.rl->interrupts(), 0u);
    ed.state->input.push("ab\x03");
    platform::TaskGroup group;
    group.spawn_ignoring_failure(ed.rl->start());  // ends with Aborted at the Ctrl-C
    co_await ed.rl->keys_taken();
    EXPECT_EQ(ed.rl->interrupts(), 1u);
    EXPECT_EQ(ed.rl->buffer, "ab");
    co_await group.wait();
  }(e));
}

TEST(LineEditor, LinesInOrderAndRestartAfterCtrlC) {
  Editor e;
  e.rl->set_prompt("$ ");
  e.state->input.push("one\rtwo\r");
  e.state->input.push("\r");
  e.state->input.push(
      "ab\x03"
      "cd\r");
  platform::block_on([](Editor& ed) -> platform::Task<void> {
    EXPECT_THROW(co_await ed.rl->start(), Aborted);
    EXPECT_EQ(co_await ed.rl->read_line(), "one");
    EXPECT_EQ(co_await ed.rl->read_line(), "two");
    EXPECT_EQ(co_await ed.rl->read_line(), "");
    EXPECT_EQ(ed.rl->buffer, "ab");
    ed.rl->set_line("");
    ed.rl->cursor = 0;
    ed.state->input.push("");  // end of input
    EXPECT_THROW(co_await ed.rl->start(), Eof);
    EXPECT_EQ(co_await ed.rl->read_line(), "cd");
  }(e));
}

// Mixed-width text without control characters: ASCII words, CJK, a combining mark, an emoji, a tab.
std::string paste_text(std::size_t bytes) {
  const std::string piece = "some pasted words \xE6\x97\xA5\xE6\x9C\xAC e\xCC\x81 \xF0\x9F\x98\x80\t";
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

// Queues `text` as a terminal hands it over: reads of at most 4,096 bytes.
void queue_in_blocks(testing::FakeState& term, const std::string& text) {
  for (std::size_t at = 0; at < text.size(); at += 4096) term.input.push(text.substr(at, 4096));
}

TEST(LineEditor, ALargePasteArrivesWholeAndQuicklyWithoutRedrawingPerKey) {
  Editor e;
  e.rl->set_prompt("$ ");
  const std::string text = paste_text(std::size_t{1} << 20);
  queue_in_blocks(*e.state, text);
  e.state->input.push("\r");
  const double cpu_before = testsupport::thread_cpu_ms();
  std::string line = platform::block_on([](Editor& ed) -> platform::Task<std::string> {
    platform::TaskGroup group;
    group.spawn_background(ed.rl->start());
    co_return co_await ed.rl->read_line();
  }(e));
  const double cpu_ms = testsupport::thread_cpu_ms() - cpu_before;
  EXPECT_TRUE(line == text) << line.size() << " bytes of " << text.size();
  // Key by key this took hours of the thread's CPU; the bound leaves room for the sanitizers, and a loaded
  // machine stretches only the wall time.
  EXPECT_LT(cpu_ms, 60000);
  // The line is drawn about once, not once per key.
  std::size_t written = e.state->all().size();
  EXPECT_LT(written, 3 * text.size());
}

TEST(LineEditor, APasteOverSeveralReadsIsOneUndoStepAndTypedKeysStayOneEach) {
  Editor e;
  e.state->input.push("x");
  queue_in_blocks(*e.state, paste_text(20000));
  e.state->input.push("y");
  e.state->input.push("z");
  e.state->input.push("");
  platform::block_on(
      [](Editor& ed) -> platform::Task<void> { EXPECT_THROW(co_await ed.rl->start(), Eof); }(e));
  EXPECT_EQ(e.rl->buffer, "x" + paste_text(20000) + "yz");
  e.keys("\x1f");
  EXPECT_EQ(e.rl->buffer, "x" + paste_text(20000) + "y");
  e.keys("\x1f\x1f");
  EXPECT_EQ(e.rl->buffer, "x");
}

// A bracketed paste over several reads, its end mark cut between two of them: the line breaks (CR, LF and
// CR LF as one) stay in the buffer and submit nothing, controls are dropped, the paste is one undo step; the
// Enter after it submits the three lines as one line joined by line feeds, and the history entry before it
// stays. A large multi-line paste goes in whole and quickly.
TEST(LineEditor, ABracketedPasteIsInsertedWholeAndSentOnlyOnEnter) {
  Editor e;
  e.rl->set_prompt("$ ");
  e.state->input.push("before\r");
  e.state->input.push("\x1b[200~first line\rsecond");
  e.state->input.push(" line\r\nthird\x03 line\x1b[20");
  e.state->input.push("1~");
  e.state->input.push("\r");
  std::vector<std::string> lines;
  platform::block_on([](Editor& ed, std::vector<std::string>& out) -> platform::Task<void> {
    platform::TaskGroup group;
    group.spawn_background(ed.rl->start());
    out.push_back(co_await ed.rl->read_line());
    out.push_back(co_await ed.rl->read_line());
  }(e, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "first line\nsecond line\nthird line"}));
  EXPECT_EQ(e.rl->history.entries.size(), 2u);
  EXPECT_EQ(e.rl->history.entries.front(), "before");
  // The next line is a plain one again.
  EXPECT_FALSE(e.rl->multiline);

  Editor big;
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += paste_text(4000) + "\r";
  queue_in_blocks(*big.state, "\x1b[200~" + text + "\x1b[201~");
  big.state->input.push("");
  const double big_cpu_before = testsupport::thread_cpu_ms();
  platform::block_on(
      [](Editor& ed) -> platform::Task<void> { EXPECT_THROW(co_await ed.rl->start(), Eof); }(big));
  // Quickly: key by key this takes hours of the thread's CPU; the bound leaves room for the sanitizers.
  EXPECT_LT(testsupport::thread_cpu_ms() - big_cpu_before, 60000);
  std::string expected = text;
  std::replace(expected.begin(), expected.end(), '\r', '\n');
  EXPECT_TRUE(big.rl->buffer == expected) << big.rl->buffer.size() << " bytes of " << expected.size();
  big.keys("\x1f");
  EXPECT_EQ(big.rl->buffer, "");
}

TEST(LineEditor, UndoStatesHoldAtMostEightMebibytesButTheNewestStays) {
  Editor e;
  e.rl->set_line(std::string(std::size_t{3} << 20, 'a'));
  e.rl->cursor = static_cast<int>(e.rl->buffer.size());
  for (int i = 0; i < 5; ++i) e.keys("b");
  std::size_t bytes = 0;
  for (const Edit& s : e.rl->undo_stack) bytes += s.buffer.size();
  EXPECT_LE(bytes, Interface::kUndoByteLimit);
  EXPECT_EQ(e.rl->undo_stack.size(), 2u);
  e.keys("\x1f");
  EXPECT_EQ(e.rl->buffer, std::string(std::size_t{3} << 20, 'a') + "bbbb");

  // A single state above the bound is still kept.
  Editor big;
  big.rl->set_line(std::string(std::size_t{9} << 20, 'a'));
  big.keys(
      "\x01"
      "c");
  ASSERT_EQ(big.rl->undo_stack.size(), 1u);
  big.keys("\x1f");
  EXPECT_EQ(big.rl->buffer.size(), std::size_t{9} << 20);
}

TEST(LineEditor, EndOfInputInsideAKeyQueuesNothing) {
  Editor e;
  e.state->input.push(ESC + "[");
  e.state->input.push("");
  platform::block_on([](Editor& ed) -> platform::Task<void> {
    EXPECT_THROW(co_await ed.rl->start(), Eof);
    EXPECT_TRUE(ed.rl->events.key_presses.empty());
  }(e));
}

// A line holding bytes that are not UTF-8 reads with U+FFFD for each maximal ill-formed subpart.
TEST(LineEditor, ALineThatIsNotUtf8ReadsAsTextAllows) {
  Editor e;
  e.keys(
      "a\xff"
      "b\xe9 \xf0\x9f\x98 \xc0\xaf \xed\xa0\x80 \x80\r");
  EXPECT_EQ(platform::block_on(e.rl->read_line()),
            "a\uFFFDb\uFFFD \uFFFD \uFFFD\uFFFD \uFFFD\uFFFD\uFFFD \uFFFD");
  EXPECT_TRUE(e.rl->events.lines.empty());
}

// The line is drawn with its control characters shown as the conversation views show them and each byte
// that is not UTF-8 as one U+FFFD, each in the one column the layout counts for it, so the cursor lands
// where the layout says.
TEST(LineEditor, ControlsAndBytesThatAreNotUtf8AreDrawnInert) {
  Editor e;
  e.rl->set_prompt("$ ");
  e.rl->set_line("a\x1b]0;t\x07\xc2\x9b\x7f\xe9\xf0\x9f\x98z");
  e.rl->cursor = static_cast<int>(e.rl->buffer.size());
  e.run(e.rl->refresh_line());
  EXPECT_EQ(e.state->all(),
            ESC + "[1G" + ESC + "[0J$ a\u241B]0;t\u2407\uFFFD\u2421\uFFFD\uFFFD\uFFFD\uFFFDz" + ESC + "[17G");
}

// Typed bytes that are not UTF-8 reach the terminal as U+FFFD also where the typed text wraps and is
// written as it is, not redrawn: what the editor writes is UTF-8 throughout.
TEST(LineEditor, TypedBytesThatAreNotUtf8AreDrawnAsReplacementsAcrossWraps) {
  Editor e;
  e.state->cols = 10;
  e.rl->set_prompt("$ ");
  e.keys("abcdefg");
  e.keys(
      "\xe9"
      "z\xc0\xaf"
      "abcdef\x80"
      "g\xed\xa0\x80");
  EXPECT_EQ(e.rl->buffer,
            "abcdefg\xe9"
            "z\xc0\xaf"
            "abcdef\x80"
            "g\xed\xa0\x80");
  const std::string out = e.state->all();
  EXPECT_TRUE(platform::utf::is_valid(out)) << ::testing::PrintToString(out);
  EXPECT_NE(out.find("\uFFFDz\uFFFD\uFFFD"), std::string::npos) << ::testing::PrintToString(out);
}

TEST(LineEditor, ClearLineMovesBelowAWrappedLine) {
  Editor e;
  e.state->cols = 10;
  e.rl->set_prompt("$ ");
  e.rl->set_line(std::string(20, 'x'));
  e.rl->cursor = 3;
  e.run(e.rl->refresh_line());
  e.clear();
  e.run(e.rl->clear_line());
  // To the end of the line (another row: a full redraw), then the new row.
  ASSERT_EQ(e.state->writes.size(), 2u);
  EXPECT_EQ(e.state->writes[1], "\r\n");
  EXPECT_EQ(e.rl->buffer, "");
  EXPECT_EQ(e.rl->cursor, 0);
  EXPECT_EQ(e.rl->cursor_row, 0);
}

TEST(LineEditor, CtrlZSuspendsThisProcessAndRedraws) {
  Editor e;
  e.rl->set_prompt("$ ");
  e.keys("ab");
  e.clear();
  e.keys("\x1a");
  EXPECT_EQ(e.state->suspends, 1);
  EXPECT_EQ(e.state->all(), ESC + "[1G" + ESC + "[0J$ ab" + ESC + "[5G");
}

TEST(LineEditor, InterfaceNeedsATerminal) {
  // The test's standard input is not a terminal under CTest (a pipe or /dev/null).
  if (::isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  EXPECT_THROW(interface(), trelmont::errno_::Errno);
}

}  // namespace
}  // namespace internal::readline
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
