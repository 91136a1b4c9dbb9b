/*
 * Pins the JSON that runtime_continuation_event produces, once with filled parts and once with
 * empty ones.
 */
#include "scrivel/journal/checkpoint.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

// The checkpoint event carries every member in its place, the held turn's parts as given.
TEST(RuntimeContinuationEvent, EveryMemberInItsPlace) {
  // The slash in "a/s" shows that only the event id takes the file-safe form "a_s"; session_id
  // keeps the text as given.
  auto event = runtime_continuation_event("a/s", "c1", json::object{{"tool_calls", json::array{1}}},
                                          json::array{2}, json::array{3}, json::array{4},
                                          json::object{{"approval_id", "k9"}}, 2, 1, 77);
  // Comparing the written text fixes the order of the members as well as their values.
  EXPECT_EQ(json::write(event),
            R"({"id":"tarnwick-a_s-c1-continuation-k9","protocol":"scrivel.v1",)"
            R"("contract_id":"ostrane-conversation-control.v1","session_id":"a/s","command_id":"c1",)"
            R"("target_command_id":"c1","lane":"runtime-control","kind":"runtime.turn_checkpointed",)"
            R"("event":"runtime.turn_checkpointed","state":"awaiting-approval","status":"waiting",)"
            R"("approval_id":"k9","step_index":2,"tool_index":1,"plan":{"tool_calls":[1]},)"
            R"("planner_steps":[2],"tool_results":[3],"step_results":[4],"approval":{"approval_id":"k9"},)"
            R"("created_at":77,"source":"tarnwick-native-runtime-continuation"})");
  // An empty approval still yields an event, its id ending in a bare dash;
  // runtime_continuation_for_command passes over such an event.
  EXPECT_EQ(runtime_continuation_event("s", "c", {}, {}, {}, {}, {}, 0, 0, 1).at("id"),
            json::value("tarnwick-s-c-continuation-"));
}

}  // namespace
