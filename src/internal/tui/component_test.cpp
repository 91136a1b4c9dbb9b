/*
 * Checks the exact styled lines of the chat-log entries, their line counts and how the tool entry
 * reacts to its setters. Expected lines are built with the same colorize calls and default theme
 * as the renderer, so the tests pin text, order and choice of colour rather than escape codes.
 * Several tests keep the shared pointer after wrapping it in a component and change the entry
 * through it, which also shows that the component sees such updates.
 */
#include "internal/tui/component.hpp"

#include <gtest/gtest.h>

#include "internal/tui/style.hpp"

namespace internal::tui {
namespace {

using Lines = std::vector<std::string>;
const Theme& T = Theme::default_();

TEST(TuiComponent, UserMessage) {
  // An empty text still has one body line, so the entry is three lines high: title, empty body and
  // closing blank.
  EXPECT_EQ(render_component_lines(MessageComponent::User(UserMessage::new_("")), 80),
            (Lines{T.user_style(" You "), "  " + colorize("", T.text), ""}));
  // Width 7 leaves 7 - 4 = 3 columns for the text, so six letters wrap into two lines.
  EXPECT_EQ(
      render_component_lines(MessageComponent::User(UserMessage::new_("abcdef")), 7),
      (Lines{T.user_style(" You "), "  " + colorize("abc", T.text), "  " + colorize("def", T.text), ""}));
}

TEST(TuiComponent, AssistantTitleShowsStreaming) {
  auto m = AssistantMessage::new_("hi");
  m->set_streaming(true);
  MessageComponent c = MessageComponent::Assistant(m);
  EXPECT_EQ(render_component_lines(c, 80),
            (Lines{colorize(" Assistant", T.accent) + colorize(" (streaming...)", T.dim),
                   " " + colorize("hi", T.text)}));
  // The component was built before this change and is not rebuilt, so the new title must come
  // through the shared message.
  m->set_streaming(false);
  EXPECT_EQ(render_component_lines(c, 80)[0], colorize(" Assistant", T.accent));
}

TEST(TuiComponent, SystemLinesAreNotWrapped) {
  // A line break in the text still starts a new line, and the " System: " label stands on the
  // first one only.
  EXPECT_EQ(render_component_lines(MessageComponent::System(SystemMessage::new_("a\nb")), 80),
            (Lines{colorize(" System: ", T.system) + colorize("a", T.dim), colorize("b", T.dim)}));
  std::string long_text(50, 'x');
  // Fifty characters at width 10 would take several lines if wrapped. Only the count is checked,
  // not where the line is cut.
  EXPECT_EQ(render_component_lines(MessageComponent::System(SystemMessage::new_(long_text)), 10).size(), 1u);
}

TEST(TuiComponent, ToolCollapsedAndExpanded) {
  auto tool = ToolExecution::new_("read_file", "");
  MessageComponent c = MessageComponent::Tool(tool);
  std::string pending_header = colorize("○", T.dim) + " " + colorize("read_file", T.tool_title);
  // With empty arguments the header ends at the expand mark, with no space after it.
  EXPECT_EQ(render_component_lines(c, 80), Lines{pending_header + colorize(" [expand]", T.dim)});
  tool->set_args("abcdefghij");
  tool->set_status(1);
  // The preview is cut at max(W - 20, 1) columns.
  EXPECT_EQ(render_component_lines(c, 25),
            Lines{colorize("◐", T.accent) + " " + colorize("read_file", T.tool_title) +
                  colorize(" [expand]", T.dim) + " " + colorize("abcde", T.dim)});
  // Emptying the arguments through the setter also replaces the layout's earlier text; expanded,
  // they still take one empty line.
  tool->set_args("");
  tool->set_expanded(true);
  EXPECT_EQ(render_component_lines(c, 80),
            (Lines{colorize("◐", T.accent) + " " + colorize("read_file", T.tool_title) +
                       colorize(" [collapse]", T.dim),
                   colorize("  Args:", T.dim), "  " + colorize("", T.tool_output)}));
  tool->set_result("boom", true);
  Lines failed = render_component_lines(c, 80);
  // Header, argument label, one empty argument line, result label and one result line make five.
  // ASSERT stops the test here on a mismatch, before the fixed indexes below are read.
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0].substr(0, colorize("✗", T.error).size()), colorize("✗", T.error));
  EXPECT_EQ(failed[3], colorize("  Result:", T.dim));
  EXPECT_EQ(failed[4], "  " + colorize("boom", T.error));
  // A second result replaces the first, and the status goes from 3 back to 2, which also changes
  // the colour of the text.
  tool->set_result("ok", false);
  EXPECT_EQ(tool->status, 2);
  EXPECT_EQ(render_component_lines(c, 80)[4], "  " + colorize("ok", T.tool_output));
}

TEST(TuiComponent, PreferredHeightMatchesRenderedLines) {
  auto tool = ToolExecution::new_("t", "a\nlong argument text\n");
  auto expanded = ToolExecution::new_("t", "x");
  expanded->set_expanded(true);
  expanded->set_result("line one\nline two that is long", false);
  auto streaming = AssistantMessage::new_("a reply\nover lines that wrap");
  streaming->set_streaming(true);
  // The set covers empty and multi-line texts, wide characters, a collapsed tool whose arguments
  // hold line breaks, an expanded one with a result, and a negative spacer, which must give 0
  // lines.
  std::vector<MessageComponent> all = {
      MessageComponent::User(UserMessage::new_("")),
      MessageComponent::User(UserMessage::new_("some words\nand 中文 text")),
      MessageComponent::Assistant(streaming),
      MessageComponent::System(SystemMessage::new_("a\n\nb")),
      MessageComponent::Tool(tool),
      MessageComponent::Tool(expanded),
      MessageComponent::Spacer_(Spacer::new_(3)),
      MessageComponent::Spacer_(Spacer::new_(-1)),
  };
  // Widths 1 and 3 are smaller than the margins and reach the one-column minimum. The same
  // components are used at each width, so a layout kept from the previous width must not leak into
  // the next.
  for (std::int32_t w : {1, 3, 8, 24, 80})
    for (std::size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(all[i].get_preferred_height(w),
                static_cast<std::int32_t>(render_component_lines(all[i], w).size()))
          << "component " << i << " width " << w;
}

}  // namespace
}  // namespace internal::tui
