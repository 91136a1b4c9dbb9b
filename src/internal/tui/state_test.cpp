/*
 * Checks the slash command split on a table of inputs, and the starting values of the chat state
 * and the spinner.
 */
#include "internal/tui/state.hpp"

#include <gtest/gtest.h>

namespace internal::tui {
namespace {

TEST(TuiState, ParseCommand) {
  struct Case {
    std::string text, name, args;
  } cases[] = {
      {"/model", "model", ""},
      {"  /help me  now ", "help", "me  now"},
      {"/clear ", "clear", ""},
      {"/", "", ""},
      {"/ x", "", "x"},
      {"hello", "", ""},
      {"", "", ""},
      {"\t/exit\r\n", "exit", ""},
  };
  // "  /help me  now " is trimmed, loses its "/" and is cut at the first space only, so the double
  // space inside "me  now" survives.
  for (const auto& c : cases) EXPECT_EQ(parse_command(c.text), std::make_pair(c.name, c.args)) << c.text;
}

TEST(TuiState, Initial) {
  TuiState s = TuiState::new_();
  EXPECT_EQ(s.connection_status, "connecting");
  EXPECT_EQ(s.activity_status, "idle");
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.model, "unknown");
  EXPECT_EQ(s.agent_kind, "general");
  EXPECT_EQ(s.agent_id, "default");
  EXPECT_EQ(s.session_key, "default");
  // The order matters: the flag starts false, so the first flip returns true and the second false.
  EXPECT_TRUE(s.toggle_tools_expanded());
  EXPECT_FALSE(s.toggle_tools_expanded());
}

TEST(TuiState, LoaderStaysStopped) {
  Loader l = Loader::new_();
  ASSERT_EQ(l.frames.size(), 10u);
  // The escapes name the code points that the frame list writes as literal glyphs.
  EXPECT_EQ(l.frames[0], "\u280B");
  EXPECT_EQ(l.frames[9], "\u280F");
  l.stop();
  EXPECT_FALSE(l.running);
  EXPECT_EQ(l.frame_index, 0);
}

}  // namespace
}  // namespace internal::tui
