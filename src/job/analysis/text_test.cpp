#include "job/analysis/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(JobText, LinesSplitAtEveryLineFeedAndJoinBack) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
    std::vector<std::string_view> trimmed;
  };
  const Case cases[] = {
      {"", {""}, {""}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a", ""}, {"a", ""}},
      {"\n\n", {"", "", ""}, {"", "", ""}},
      {" a \r\n\tb\n", {" a \r", "\tb", ""}, {"a", "b", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job::split_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(job::trimmed_lines(c.text), c.trimmed) << c.text;
    std::vector<std::string> owned(c.lines.begin(), c.lines.end());
    EXPECT_EQ(job::join_lines(owned), c.text) << c.text;
  }
  EXPECT_EQ(job::join_texts(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(job::join_texts({"a", "", "b"}, ", "), "a, , b");
}

}  // namespace
