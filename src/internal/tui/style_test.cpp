/*
 * Pins the exact bytes that colours, span wrappers and the default theme produce. Whole strings
 * are compared, so a change in the order of sequences or in the closing reset fails as surely as a
 * wrong number.
 */
#include "internal/tui/style.hpp"

#include <gtest/gtest.h>

namespace internal::tui {
namespace {

using N = Color::Name;

TEST(TuiStyle, NamedAndDirectColourSequences) {
  // A background code is the foreground code plus 10 (37 and 47, 97 and 107); direct colours
  // switch 38 to 48. Components outside 0..255 are not clamped: -1 and 300 are printed as given.
  struct Case {
    Color c;
    std::string fg, bg;
  } cases[] = {
      {Color::named(N::Black), "\x1b[30m", "\x1b[40m"},
      {Color::named(N::White), "\x1b[37m", "\x1b[47m"},
      {Color::named(N::BrightBlack), "\x1b[90m", "\x1b[100m"},
      {Color::named(N::BrightGreen), "\x1b[92m", "\x1b[102m"},
      {Color::named(N::BrightWhite), "\x1b[97m", "\x1b[107m"},
      {Color::rgb(0, 0, 0), "\x1b[38;2;0;0;0m", "\x1b[48;2;0;0;0m"},
      {Color::rgb(-1, 300, 7), "\x1b[38;2;-1;300;7m", "\x1b[48;2;-1;300;7m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.fg(), c.fg);
    EXPECT_EQ(c.c.bg(), c.bg);
  }
}

TEST(TuiStyle, WrappersEndEverySpanWithAReset) {
  EXPECT_EQ(styled("x"), "x\x1b[0m");
  // Repeated attributes are not merged, yet one reset closes them all.
  EXPECT_EQ(styled("x", std::nullopt, std::nullopt, {Attribute::Bold, Attribute::Bold}),
            "\x1b[1m\x1b[1mx\x1b[0m");
  // Empty text still gets its opening sequence and reset.
  EXPECT_EQ(colorize("", Color::named(N::Red)), "\x1b[31m\x1b[0m");
  EXPECT_EQ(dim("d"), "\x1b[2md\x1b[0m");
  // A nested span's reset ends the outer colour too.
  EXPECT_EQ(colorize("a" + colorize("b", Color::named(N::Red)) + "c", Color::named(N::Blue)),
            "\x1b[34ma\x1b[31mb\x1b[0mc\x1b[0m");
}

TEST(TuiStyle, DefaultThemeExamples) {
  const Theme& t = Theme::default_();
  EXPECT_EQ(t.text.fg(), "\x1b[38;2;232;227;213m");
  EXPECT_EQ(t.user_style(" You "), "\x1b[38;2;243;238;224m\x1b[48;2;43;47;54m You \x1b[0m");
  EXPECT_EQ(t.header("T"), "\x1b[38;2;246;196;83m\x1b[1mT\x1b[0m");
  EXPECT_EQ(t.dim_style("s"), "\x1b[38;2;123;127;135ms\x1b[0m");
  EXPECT_EQ(t.error_style("e"), "\x1b[38;2;249;112;102me\x1b[0m");
  // The same object comes back on a second call, not an equal copy.
  EXPECT_EQ(&Theme::default_(), &t);
}

}  // namespace
}  // namespace internal::tui
