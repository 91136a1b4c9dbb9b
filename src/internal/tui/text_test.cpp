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

// One width for measuring, fitting and cutting: a text is cut only between its clusters, each counted as in
// the whole text, so a text measured to fit a width is kept whole there, a styled text is cut where its plain
// text is, and a wrap keeps each line within its width.
TEST(TuiText, FitAndCutCountTheSameClusters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  struct Case {
    const char* name;
    std::string text;
    std::int32_t width;
    Lines parts;  // the clusters, in order
  } cases[] = {
      {"a family joined by U+200D", family, 2, {family}},
      {"families and a word", family + family + family + "x", 7, {family, family, family, "x"}},
      {"two flags",
       "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7",
       4,
       {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7"}},
      {"a heart with VS16", "\u2764\uFE0Fa", 3, {"\u2764\uFE0F", "a"}},
      {"a keycap", "#\uFE0F\u20E3", 2, {"#\uFE0F\u20E3"}},
      {"combining marks", "e\u0301e\u0301\u0323", 2, {"e\u0301", "e\u0301\u0323"}},
      {"a skin tone", "\U0001F44D\U0001F3FDx", 3, {"\U0001F44D\U0001F3FD", "x"}},
      {"a worker with a skin tone",
       "\U0001F469\U0001F3FD\u200D\U0001F4BBb",
       3,
       {"\U0001F469\U0001F3FD\u200D\U0001F4BB", "b"}},
      {"a tag sequence",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       2,
       {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"}},
      {"wide and narrow", "\u4E2Da\u4E2D", 5, {"\u4E2D", "a", "\u4E2D"}},
      {"a Hangul syllable of jamo", "\u1100\u1161x", 3, {"\u1100\u1161", "x"}},
  };
  const Color colour = Color::rgb(1, 2, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines parts;
    std::size_t from = 0;
    for (const Cluster& part : clusters(c.text)) {
      parts.push_back(c.text.substr(from, part.end - from));
      from = part.end;
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(text_width(c.text), c.width);
    EXPECT_EQ(visible_width(colorize(c.text, colour)), c.width);
    for (std::int32_t w = 0; w <= c.width + 2; ++w) {
      SCOPED_TRACE(w);
      const std::string cut = truncate_to_width(c.text, w);
      // What fits is kept whole; otherwise the cut keeps whole clusters, as many as fit.
      if (c.width <= w) EXPECT_EQ(cut, c.text);
      std::string kept;
      std::int32_t columns = 0;
      for (const std::string& part : c.parts) {
        if (columns + text_width(part) > w) break;
        kept += part;
        columns += text_width(part);
      }
      EXPECT_EQ(cut, kept);
      EXPECT_EQ(text_width(cut), columns);
      // Styled, the cut falls where it falls in the plain text; what fits keeps its closing sequence too.
      const std::string styled = colorize(c.text, colour);
      if (w > 0)
        EXPECT_EQ(truncate_styled(styled, w), (c.width <= w ? styled : colour.fg() + cut) + "\x1b[0m");
      const Lines lines = wrap_text(c.text, w);
      std::string joined;
      for (const std::string& line : lines) {
        joined += line;
        EXPECT_TRUE(text_width(line) <= std::max(w, 1) || clusters(line).size() == 1) << line;
      }
      EXPECT_EQ(joined, c.text);
      if (c.width <= std::max(w, 1)) EXPECT_EQ(lines, Lines{c.text});
    }
  }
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
