#include "internal/tui/text.hpp"

#include <gtest/gtest.h>

#include "internal/tui/style.hpp"

namespace internal::tui {
namespace {

using Lines = std::vector<std::string>;

TEST(TuiText, WrapText) {
  struct Case {
    std::string text;
    std::int32_t width;
    Lines want;
  } cases[] = {
      {"", 10, {""}},
      {"abc\n", 10, {"abc", ""}},
      {"abcdef", 4, {"abcd", "ef"}},
      {"abc", 0, {"a", "b", "c"}},
      {"abc", -3, {"a", "b", "c"}},
      {"中中中", 5, {"中中", "中"}},
      {"中", 1, {"中"}},
      {"ab\r\ncd", 10, {"ab\r", "cd"}},
      {"a\n\nb", 1, {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.want) << c.text << " @" << c.width;
}

TEST(TuiText, WrapKeepsAPieceWholeWhenTheTextWidthFits) {
  // A flag emoji: two regional indicators are 2 columns as a text, 4 as separate code points.
  std::string flag = "\U0001F1E9\U0001F1EA";
  EXPECT_EQ(wrap_text(flag, 2), Lines{flag});
}

TEST(TuiText, PlainTruncation) {
  EXPECT_EQ(truncate_to_width("abc", 0), "");
  EXPECT_EQ(truncate_to_width("abc", 2), "ab");
  EXPECT_EQ(truncate_to_width("a中b", 2), "a");
  EXPECT_EQ(truncate_to_width("\u0301abc", 0), "\u0301");  // a leading zero-width mark stays
  EXPECT_EQ(truncate_to_width("abc", 10), "abc");
}

TEST(TuiText, VisibleWidthSkipsEscapeSequences) {
  EXPECT_EQ(visible_width(colorize("abc", Color::rgb(1, 2, 3))), 3);
  EXPECT_EQ(visible_width("\x1b[0m"), 0);
  EXPECT_EQ(visible_width("中\x1b[2mx"), 3);
  EXPECT_EQ(visible_width("\x1b"
                          "bc"),
            1);                         // ESC and the final "b" form one sequence
  EXPECT_EQ(visible_width("\x01"), 1);  // a control character counts one column
}

TEST(TuiText, StyledTruncation) {
  Color c = Color::rgb(9, 9, 9);
  EXPECT_EQ(truncate_styled(colorize("abcdef", c), 3), c.fg() + "abc\x1b[0m");
  EXPECT_EQ(truncate_styled("abc", 10), "abc\x1b[0m");
  EXPECT_EQ(truncate_styled("abc", 0), "");
  EXPECT_EQ(truncate_styled("a中b", 2), "a\x1b[0m");
  EXPECT_EQ(visible_width(truncate_styled(colorize("中中中", c), 5)), 4);
}

TEST(TuiText, SplitAndDecode) {
  EXPECT_EQ(split_lines(""), Lines{""});
  EXPECT_EQ(split_lines("\n"), (Lines{"", ""}));
  std::string bad =
      "\xff"
      "a";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(bad, pos), U'\uFFFD');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(next_code_point(bad, pos), U'a');
}

}  // namespace
}  // namespace internal::tui
