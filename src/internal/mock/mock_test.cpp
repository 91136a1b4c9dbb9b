// The exit report's argument list: one line while it fits 70 columns, one element per line past them.
#include "internal/mock/mock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ExitReport, TheListIsOneLineUpToSeventyColumnsAndOneElementALinePastThem) {
  const std::string sixty_six(66, 'a');  // ["<66>"] is 70 columns
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string shown;
  };
  const Case cases[] = {
      {"short", {"/bin/tarnwick", "daemon", "-p", "abc"}, R"(["/bin/tarnwick", "daemon", "-p", "abc"])"},
      {"exactly seventy columns", {sixty_six}, "[\"" + sixty_six + "\"]"},
      {"one column more", {sixty_six + "a"}, "[\n  \"" + sixty_six + "a\",\n]"},
      {"long, several elements",
       {std::string(60, 'b'), "daemon", "-p"},
       "[\n  \"" + std::string(60, 'b') + "\",\n  \"daemon\",\n  \"-p\",\n]"},
      {"quotes escaped as JSON", {"a\"b"}, R"(["a\"b"])"},
      {"none", {}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::mock::render_args(c.args), c.shown) << c.name;
}

}  // namespace
