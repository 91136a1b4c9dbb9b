/*
 * Exercises the chat log as a plain object, with widths and view heights passed in as numbers and
 * no terminal involved. The tests cover key bookkeeping when components are added, pruned or
 * replaced, the scroll offset together with its follow flag, and the lines a view returns. One
 * test reads the layout counters before and after a step to show how much work a frame causes, and
 * the last checks the small line-splitting text holder.
 */
#include "internal/tui/chat_log.hpp"

#include <gtest/gtest.h>

namespace internal::tui {
namespace {

TEST(TuiChatLog, NewLogIsEmpty) {
  ChatLog log;
  EXPECT_EQ(log.get_preferred_height(80), 0);
  // An empty log still fills the view, here with five empty lines, while a height of zero gives
  // none.
  EXPECT_EQ(log.visible_lines(80, 5), std::vector<std::string>(5));
  EXPECT_TRUE(log.visible_lines(80, 0).empty());
  EXPECT_TRUE(log.follow);
}

TEST(TuiChatLog, AddUserAddsASpacerAndScrolls) {
  ChatLog log;
  log.add_user("hi", 80, 2);
  ASSERT_EQ(log.components.size(), 2u);
  EXPECT_NE(log.components[0].as<Spacer>(), nullptr);
  EXPECT_EQ(log.get_preferred_height(80), 4);
  // The spacer takes one line and the message three, so a view of two lines starts at 4 - 2 = 2.
  EXPECT_EQ(log.scroll_offset, 2);
  std::vector<std::string> view = log.visible_lines(80, 2);
  EXPECT_EQ(view[1], "");  // the message's trailing empty line
}

// The log is filled to exactly 180 first, which must not prune. One more component then removes
// the reply at index 0 along with its key and moves the tool from 5 to 4; the result sent
// afterwards must reach the entry at its new place.
TEST(TuiChatLog, OverflowDropsTheOldestAndShiftsKeys) {
  ChatLog log;
  log.start_assistant("first");  // index 0
  for (int i = 1; i < 5; ++i) log.append(MessageComponent::Spacer_(Spacer::new_(1)));
  log.start_tool("call", "t", "");  // index 5
  while (log.components.size() < 180) log.append(MessageComponent::Spacer_(Spacer::new_(1)));
  EXPECT_EQ(log.tool_indexes.at("call"), 5);
  log.append(MessageComponent::Spacer_(Spacer::new_(1)));
  EXPECT_EQ(log.components.size(), 180u);
  EXPECT_EQ(log.tool_indexes.at("call"), 4);
  EXPECT_EQ(log.assistant_indexes.count("default"), 0u);
  log.update_tool_result("call", "done", false);
  EXPECT_EQ(log.components[4].as<ToolExecution>()->status, 2);
}

TEST(TuiChatLog, ToolEntriesAreKeyedById) {
  ChatLog log;
  auto first = log.start_tool("id", "read", "a");
  EXPECT_EQ(first->status, 1);
  auto again = log.start_tool("id", "other", "b");
  // Pointer equality shows that the entry was reused rather than replaced by an equal one; the
  // arguments change, the first name stays.
  EXPECT_EQ(again, first);
  EXPECT_EQ(log.components.size(), 1u);
  EXPECT_EQ(first->args, "b");
  EXPECT_EQ(first->name, "read");
  log.update_tool_result("missing", "x", true);
  EXPECT_TRUE(first->result.empty());
  log.update_tool_result("id", "bad", true);
  EXPECT_EQ(first->status, 3);
  log.clear_all();
  // `first` still owns the old entry, so its address cannot be reused and a different pointer
  // proves a new entry.
  EXPECT_NE(log.start_tool("id", "read", ""), first);
}

TEST(TuiChatLog, AssistantRepliesStreamUnderAKey) {
  ChatLog log;
  log.update_assistant("a");
  log.update_assistant("ab");
  ASSERT_EQ(log.components.size(), 1u);
  auto* m = log.components[0].as<AssistantMessage>();
  EXPECT_EQ(m->text, "ab");
  EXPECT_TRUE(m->streaming);
  log.finalize_current_assistant("other");  // not in the map: nothing
  EXPECT_TRUE(m->streaming);
  log.finalize_current_assistant();
  EXPECT_FALSE(m->streaming);
  // The key was forgotten when the reply ended, so the same default key now adds a second
  // component.
  log.update_assistant("next");
  ASSERT_EQ(log.components.size(), 2u);
  EXPECT_TRUE(log.components[1].as<AssistantMessage>()->streaming);
  // A key pointing at another kind of component: update starts a new reply.
  log.assistant_indexes["default"] = 0;
  log.components[0] = MessageComponent::Spacer_(Spacer::new_(1));
  log.update_assistant("x");
  EXPECT_EQ(log.components.size(), 3u);
}

TEST(TuiChatLog, Scrolling) {
  ChatLog log;
  for (int i = 0; i < 10; ++i) log.add_system("line", 80, 5);  // 20 lines
  // 20 lines less a view of 5 put the bottom at 15.
  EXPECT_EQ(log.scroll_offset, 15);
  log.scroll_up(100);
  EXPECT_EQ(log.scroll_offset, 0);
  EXPECT_FALSE(log.follow);
  log.scroll_down(7, 80, 5);
  EXPECT_EQ(log.scroll_offset, 7);
  EXPECT_FALSE(log.follow);
  log.scroll_down(100, 80, 5);
  EXPECT_EQ(log.scroll_offset, 15);
  EXPECT_TRUE(log.follow);
  // Turns following off at offset 14, so that the shrink below tests the clamp to 11 and not a
  // jump to the bottom.
  log.scroll_up(1);
  log.components.resize(16);  // content shrank to 16 lines: bottom offset 11
  log.normalize_scroll(80, 5);
  EXPECT_EQ(log.scroll_offset, 11);
  EXPECT_FALSE(log.follow);
  // The same content with following on: the offset rises from 0 to the bottom, where the clamp
  // alone would have left it at 0.
  log.follow = true;
  log.scroll_offset = 0;
  log.normalize_scroll(80, 5);
  EXPECT_EQ(log.scroll_offset, 11);
  ChatLog short_log;
  short_log.add_system("x", 80, 5);
  short_log.scroll_down(10, 80, 5);
  // Two lines fit into a view of five, so the bottom is 0 and scrolling down cannot move the view.
  EXPECT_EQ(short_log.scroll_offset, 0);
}

TEST(TuiChatLog, VisibleLinesStartAtTheOffset) {
  ChatLog log;
  log.add_system("a\nb\nc", 80, 10);  // spacer, then three lines
  // Set directly, this skips the spacer and the line with a, so the view begins in the middle of a
  // component.
  log.scroll_offset = 2;
  std::vector<std::string> view = log.visible_lines(80, 3);
  ASSERT_EQ(view.size(), 3u);
  EXPECT_NE(view[0].find('b'), std::string::npos);
  EXPECT_NE(view[1].find('c'), std::string::npos);
  EXPECT_EQ(view[2], "");
  // An offset past the end gives a view of empty lines with the full height.
  log.scroll_offset = 100;
  EXPECT_EQ(log.visible_lines(80, 2), std::vector<std::string>(2));
}

// A long log is laid out once for a width: a frame after that lays out nothing and styles only the lines
// it shows, wherever the view is; a streamed part lays out only the reply's end.
TEST(TuiChatLog, AFrameStylesOnlyTheLinesInView) {
  ChatLog log;
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "a line of the big message, number " + std::to_string(i) + "\n";
  // The counts are compared as differences, so work done before this point does not matter.
  const LayoutCounts start = layout_counts();
  log.add_user(big, 60, 10);
  log.update_assistant("the reply begins");
  log.scroll_to_bottom(60, 10);
  const std::vector<std::string> bottom = log.visible_lines(60, 10);
  EXPECT_GT(layout_counts().laid_out - start.laid_out, 20000u);  // all of it, once
  for (int frame = 0; frame < 3; ++frame) {
    const LayoutCounts before = layout_counts();
    // The first pass scrolls by 0 and must show the same view as before; the next two move up by
    // 7000 and then 14000 more lines, far from the bottom.
    log.scroll_up(frame * 7000);
    const std::vector<std::string> view = log.visible_lines(60, 10);
    EXPECT_EQ(layout_counts().laid_out - before.laid_out, 0u) << frame;
    EXPECT_EQ(layout_counts().rendered - before.rendered, 10u) << frame;
    if (frame == 0) EXPECT_EQ(view, bottom);
  }
  // scroll_up turned following off, so it has to be set again here; otherwise
  // maybe_scroll_to_bottom below would leave the view where it is.
  log.scroll_to_bottom(60, 10);
  const LayoutCounts before = layout_counts();
  log.update_assistant("the reply begins and goes on");
  log.maybe_scroll_to_bottom(60, 10);
  const std::vector<std::string> view = log.visible_lines(60, 10);
  // Only the end of the short reply may be laid out again, not the 20000 lines of the message
  // above it.
  EXPECT_LE(layout_counts().laid_out - before.laid_out, 2u);
  EXPECT_NE(view[9].find("goes on"), std::string::npos) << view[9];
}

TEST(TuiChatLog, ToolsExpandedAppliesToOldAndNewEntries) {
  ChatLog log;
  auto a = log.start_tool("1", "t", "");
  log.set_tools_expanded(true);
  EXPECT_TRUE(a->expanded);
  EXPECT_TRUE(log.start_tool("2", "t", "")->expanded);
  log.clear_all();
  // Clearing the log keeps the setting, so later tool entries still start expanded.
  EXPECT_TRUE(log.tools_expanded);
}

TEST(TuiText, HolderSplitsItsLines) {
  Text t = Text::new_("a\nb");
  EXPECT_EQ(t.lines, (std::vector<std::string>{"a", "b"}));
  t.set_text("");
  // Empty text still counts as one empty line, not as no lines.
  EXPECT_EQ(t.lines, std::vector<std::string>{""});
}

}  // namespace
}  // namespace internal::tui
