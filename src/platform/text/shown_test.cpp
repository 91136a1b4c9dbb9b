#include "platform/text/shown.hpp"

#include <gtest/gtest.h>

namespace platform::terminal {
namespace {

TEST(Sanitize, ControlCharactersBecomeVisible) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text\n\twith tab", "plain text\n\twith tab"},
      {"\x1b[2J\x1b]0;title\x07", "\xE2\x90\x9B[2J\xE2\x90\x9B]0;title\xE2\x90\x87"},
      {"a\rb",
       "a\xE2\x90\x8D"
       "b"},
      {"del\x7f", "del\xE2\x90\xA1"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \xEF\xBF\xBD"
       "31m"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

// A line keeps its one last line feed; every other control of a name, a line feed inside it among them,
// is shown and not obeyed.
TEST(ShownLine, OneLineWhateverTheNameHolds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"warning: 'a' is passed over\n", "warning: 'a' is passed over\n"},
      {"no line feed", "no line feed\n"},
      {"", "\n"},
      {"'a\nb' and\r\n",
       "'a\xE2\x90\x8A"
       "b' and\xE2\x90\x8D\n"},
      {"two\n\n", "two\xE2\x90\x8A\n"},
      {"\x1b]52;c;aGk=\x07\n", "\xE2\x90\x9B]52;c;aGk=\xE2\x90\x87\n"},
      {"csi \xC2\x9B"
       "2J raw \x9B"
       "2J\n",
       "csi \xEF\xBF\xBD"
       "2J raw \xEF\xBF\xBD"
       "2J\n"},
      {"tab\tstays \xE6\x97\xA5\n", "tab\tstays \xE6\x97\xA5\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_line(c.in), c.out) << c.in;
}

// Lines of their own stay lines (one refusal a folder); each is escaped as one shown line.
TEST(ShownLine, EachLineOfSeveralIsShownOnItsOwn) {
  EXPECT_EQ(shown_lines("a is left alone\nb\x1b]0;t\x07 is left alone\n"),
            "a is left alone\nb\xE2\x90\x9B]0;t\xE2\x90\x87 is left alone\n");
  EXPECT_EQ(shown_lines("one"), "one\n");
  EXPECT_EQ(shown_lines(""), "\n");
}

}  // namespace
}  // namespace platform::terminal
