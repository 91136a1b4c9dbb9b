#include <gtest/gtest.h>

#include <string>

#include "internal/readline/unicode/unicode.hpp"
#include "internal/readline/word.hpp"

namespace internal::readline {
namespace {

TEST(WordBoundaries, BackwardAndForward) {
  struct Case {
    std::string text;
    int cursor, left, right;
  };
  const Case cases[] = {
      {"abc def", 7, 3, 0},   {"abc def", 4, 4, 3},      {"abc def ghi", 0, 0, 4}, {"abc", 0, 0, 3},
      {"abc  def", 3, 3, 1},  {"abc.def", 0, 0, 3},      {"..  x", 0, 0, 4},       {"  ", 2, 1, 0},
      {" \xC3\xA9", 3, 2, 0}, {"foo_bar9 baz", 0, 0, 9}, {"a, b", 1, 1, 2},        {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_size_left(c.text, c.cursor), c.left) << c.text << " @" << c.cursor;
    EXPECT_EQ(word_right_left(c.text, c.cursor), c.right) << c.text << " @" << c.cursor;
  }
}

TEST(CharBoundaries, ClustersAndMalformedBytes) {
  using unicode::char_size_left;
  using unicode::char_size_right;
  const std::string e_acute = "e\xCC\x81";  // e + U+0301
  EXPECT_EQ(char_size_left(e_acute, 3), 3);
  EXPECT_EQ(char_size_right(e_acute, 0), 3);
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(char_size_left(emoji, 4), 4);
  EXPECT_EQ(char_size_right(emoji, 0), 4);
  EXPECT_EQ(char_size_left("\x80", 1), 1);
  EXPECT_EQ(char_size_right("\x80", 0), 1);
  EXPECT_EQ(char_size_left("ab", 0), 0);
  EXPECT_EQ(char_size_right("ab", 2), 0);
  // Wide characters and a combining mark after one.
  const std::string wide = "\xE6\x97\xA5\xCC\x81x";  // U+65E5 U+0301 x
  EXPECT_EQ(char_size_right(wide, 0), 5);
  EXPECT_EQ(char_size_left(wide, 5), 5);
  // Only zero-width characters before the cursor: no step left; a lone one is a unit going right.
  EXPECT_EQ(char_size_left("\xCC\x81", 2), 0);
  EXPECT_EQ(char_size_right("\xCC\x81"
                            "a",
                            0),
            2);
  // A control character counts one byte going left.
  EXPECT_EQ(char_size_left("a\x01", 2), 1);
  // Truncated sequence: each byte is its own character.
  EXPECT_EQ(char_size_left("a\xE6\x97", 3), 1);
  EXPECT_EQ(char_size_right("\xE6\x97", 0), 1);
}

TEST(CharBoundariesDeathTest, CursorOutsideTheView) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(unicode::char_size_left("ab", 3), "Invalid index for View");
  EXPECT_DEATH(word_size_left("ab", -1), "Invalid index for View");
}

}  // namespace
}  // namespace internal::readline
