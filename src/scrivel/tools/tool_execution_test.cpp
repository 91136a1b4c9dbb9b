/*
 * Pins the exact JSON of the three builders, including member order, by comparing written text or
 * key lists. Each test feeds literal calls, some of them malformed, and no dispatcher or journal
 * takes part.
 */
#include "scrivel/tools/tool_execution.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

// Covers both the copied fields and the choice of tool name; unknown members such as text and
// extra must not reach the body.
TEST(ScrivelToolExecution, BodyOfAPlannedCall) {
  auto command = json::parse(
      R"({"session_id":"s1","book_root":"/b","packet":{"command_id":"c7","x":1},"text":"ignored"})");
  EXPECT_EQ(json::write(runtime_turn_tool_body(
                command, json::parse(R"({"tool":"apply_patch","arguments":{"path":"a"},"extra":1})"))),
            R"({"protocol":"scrivel.v1","session_id":"s1","book_root":"/b","command_id":"c7",)"
            R"("command_packet":{"command_id":"c7","x":1},"tool":"apply_patch","arguments":{"path":"a"}})");
  // An empty string still counts as a tool, while the number 3 does not and lets name take over.
  EXPECT_EQ(runtime_turn_tool_body(command, json::parse(R"({"tool":"","name":"read"})")).at("tool"), "");
  EXPECT_EQ(runtime_turn_tool_body(command, json::parse(R"({"tool":3,"name":"read"})")).at("tool"), "read");
  // Arrays in place of both objects must give the full set of members with empty values, not an
  // exception.
  EXPECT_EQ(json::write(runtime_turn_tool_body(json::array{}, json::array{})),
            R"({"protocol":"scrivel.v1","session_id":"","book_root":"","command_id":"","command_packet":{},)"
            R"("tool":"","arguments":{}})");
}

// The first event has every field filled; the second, from a call with only a name, shows the
// defaults.
TEST(ScrivelToolExecution, ToolCallEvent) {
  auto event = runtime_turn_tool_call_event(
      "s/1", "c1", json::parse(R"({"tool":"edit","arguments":{"path":"a.md","n":1}})"), 2, 0,
      "model-tool-calls", "m", 1700);
  // Iteration follows insertion order, so moving an assignment in the builder fails this check
  // even when the values stay right.
  std::vector<std::string> keys;
  for (const auto& m : event) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",           "protocol",     "session_id", "command_id", "lane",    "kind",
                      "event",        "title",        "status",     "detail",     "content", "tool",
                      "tool_name",    "tool_call_id", "arguments",  "tool_call",  "path",    "planner_step",
                      "planner_mode", "model",        "created_at", "source"}));
  // The slash of session s/1 appears as an underscore in the id, while step 2, index 0 and time
  // 1700 are kept as digits.
  EXPECT_EQ(event.at("id"), "tarnwick-s_1-c1-tool-call-2-0-edit-1700");
  EXPECT_EQ(event.at("lane"), "diff");
  EXPECT_EQ(event.at("title"), "Tool started: edit");
  EXPECT_EQ(event.at("detail"), "{\n  \"path\": \"a.md\",\n  \"n\": 1\n}");
  // The call brings no id of its own, so one is made from step and index; the nested tool_call
  // must repeat it.
  EXPECT_EQ(event.at("tool_call_id"), "runtime-step-2-tool-0");
  EXPECT_EQ(json::write(event.at("tool_call")),
            R"({"id":"runtime-step-2-tool-0","type":"function","function":{"name":"edit","arguments":)"
            R"("{\n  \"path\": \"a.md\",\n  \"n\": 1\n}"}})");
  EXPECT_EQ(event.at("path"), "a.md");
  EXPECT_EQ(event.at("planner_step"), 2);

  // Missing arguments become an empty object, printed as {}, and the absent tool is not replaced
  // by name, which also puts the event in the general tool lane.
  auto bare = runtime_turn_tool_call_event("s", "c", json::parse(R"({"name":"read"})"), 1, 3,
                                           "explicit-tool-calls", "", 5);
  EXPECT_EQ(bare.at("detail"), "{}");
  EXPECT_EQ(bare.at("arguments"), "{}");
  EXPECT_EQ(bare.at("tool"), "");
  EXPECT_EQ(bare.at("path"), "");
  EXPECT_EQ(bare.at("lane"), "tool");
}

TEST(ScrivelToolExecution, RejectedRecord) {
  auto record = runtime_rejected_tool_execution(
      "s1", "/b", "c1", json::parse(R"({"tool":"shell","arguments":{"cmd":"rm -rf x"}})"),
      json::object{{"id", "e"}});
  // The whole text is compared, so the given event must come last and the arguments must be kept
  // even though the call never ran.
  EXPECT_EQ(
      json::write(record),
      R"({"accepted":true,"executed":false,"approval_state":"rejected","kind":"scrivel-tool-execution",)"
      R"("protocol":"scrivel.v1","owner":"tarnwick","session_id":"s1","book_root":"/b","command_id":"c1",)"
      R"("tool":"shell","arguments":{"cmd":"rm -rf x"},"result":{"tool":"shell","is_error":true,)"
      R"("message":"Operator rejected this tool call.","output":"The operator rejected `shell`; do not execute it.",)"
      R"("metadata":{"approval_state":"rejected"}},"event":{"id":"e"}})");
}

}  // namespace
