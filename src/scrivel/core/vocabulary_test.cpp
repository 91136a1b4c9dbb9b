/*
 * Guards the word lists and the action predicates against accidental edits. The first case checks
 * list sizes, chosen positions and how the lists relate to each other; the second runs a truth
 * table through all five predicates. A deliberate change to a list needs the matching numbers here
 * changed with it.
 */
#include "scrivel/core/vocabulary.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace scrivel::core;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(ScrivelVocabulary, ListsAndTheirOrder) {
  auto events = runtime_event_names();
  ASSERT_EQ(events.size(), 38u);
  EXPECT_EQ(events.front(), "runtime_step");
  // Index 29 is the thirtieth name, so a name inserted or removed anywhere before it shifts the
  // entry and fails here, even if the total stays 38.
  EXPECT_EQ(events[29], "receipt.accept");
  EXPECT_EQ(events.back(), "runtime.planner_failed");
  EXPECT_EQ(event_lanes(), (std::vector<std::string>{"transcript", "runtime", "tool", "diff", "test",
                                                     "artifact", "review"}));
  auto advertised = command_advertised_actions();
  auto supported = command_supported_actions();
  ASSERT_EQ(advertised.size(), 14u);
  ASSERT_EQ(supported.size(), 15u);
  // This form of std::equal reads as many supported items as there are advertised ones, 14, so the
  // size checks above must stop the case first.
  EXPECT_TRUE(std::equal(advertised.begin(), advertised.end(), supported.begin()));
  EXPECT_EQ(supported.back(), "note");
  EXPECT_FALSE(contains(advertised, "note"));
  auto tools = runtime_tool_names();
  auto required = runtime_tool_native_required_tools();
  ASSERT_EQ(tools.size(), 16u);
  ASSERT_EQ(required.size(), 10u);
  EXPECT_EQ(tools.front(), "shell");
  EXPECT_EQ(required.front(), "read");
  for (const auto& tool : required) EXPECT_TRUE(contains(tools, tool)) << tool;
  EXPECT_EQ(conversation_kind(), "scrivel-conversation");
  EXPECT_EQ(conversation_turn_kind(), "scrivel-conversation-turn");
}

TEST(ScrivelVocabulary, EveryActionHasAtMostOneClass) {
  // Each number is 1 where that predicate must hold and 0 where it must not; no row has more than
  // one 1.
  struct Case {
    std::string_view action;
    int test, eval, approval, prompt, review;
  };
  // Covers the 15 supported actions plus two near misses, a trailing space and a capital letter,
  // which must match nothing. The rows are written by hand, so a new action needs its own.
  const Case cases[] = {
      {"prompt", 0, 0, 0, 1, 0},       {"steer", 0, 0, 0, 1, 0},        {"run_tests", 1, 0, 0, 0, 0},
      {"run_build", 1, 0, 0, 0, 0},    {"run_eval", 0, 1, 0, 0, 0},     {"accept", 0, 0, 0, 0, 1},
      {"reject", 0, 0, 0, 0, 1},       {"approve_tool", 0, 0, 1, 0, 0}, {"reject_tool", 0, 0, 1, 0, 0},
      {"package", 0, 0, 0, 0, 0},      {"commit", 0, 0, 0, 0, 0},       {"apply_patch", 0, 0, 0, 0, 0},
      {"revert_patch", 0, 0, 0, 0, 0}, {"cancel", 0, 0, 0, 0, 0},       {"note", 0, 0, 0, 0, 0},
      {"run_tests ", 0, 0, 0, 0, 0},   {"Prompt", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_action_is_test(c.action), c.test == 1) << c.action;
    EXPECT_EQ(command_action_is_eval(c.action), c.eval == 1) << c.action;
    EXPECT_EQ(command_action_is_tool_approval(c.action), c.approval == 1) << c.action;
    EXPECT_EQ(command_action_is_prompt_or_steer(c.action), c.prompt == 1) << c.action;
    EXPECT_EQ(command_action_is_review_decision(c.action), c.review == 1) << c.action;
  }
}

}  // namespace
