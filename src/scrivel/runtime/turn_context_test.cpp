#include "scrivel/runtime/turn_context.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace json = platform::json;
using namespace scrivel;

namespace {

TEST(RuntimeTurnContext, KindAndWebSearchOfTheCommand) {
  struct Case {
    const char* command;
    const char* kind;
    bool web_search;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"command":"steer","web_search":false,"payload":{"web_search":true}})", "steer", false},
           {R"({"command":"cancel","payload":{"web_search":true}})", "cancel", true},
           {R"({"command":7,"web_search":"yes","payload":{"web_search":1}})", "prompt", false},
           {R"({"web_search":true})", "prompt", true},
           {R"([])", "prompt", false}}) {
    auto command = json::parse(c.command);
    EXPECT_EQ(turn_command_kind(command), c.kind) << c.command;
    EXPECT_EQ(turn_web_search(command), c.web_search) << c.command;
  }
}

TEST(RuntimeTurnContext, ControlDecisionIsTheFirstNamingTheCommand) {
  auto state =
      json::parse(R"({"decisions":[5,{"command_id":"c0","effect":"a"},{"command_id":"c1","effect":"b"},
    {"command_id":"c1","effect":"c"}]})");
  EXPECT_EQ(runtime_turn_control_decision(state, "c1")["effect"], "b");
  EXPECT_TRUE(runtime_turn_control_decision(state, "c9").empty());
  EXPECT_TRUE(runtime_turn_control_decision(json::parse(R"({"decisions":{}})"), "c1").empty());
}

TEST(RuntimeTurnContext, InvalidExecutionRecord) {
  auto validation = json::parse(R"({"ok":false,"message":"prompt requires text"})");
  auto out = turn_invalid_execution("s1", "c1", true, validation, json::array{},
                                    json::array{json::object{{"kind", "runtime.turn_invalid"}}});
  EXPECT_EQ(
      json::write(out),
      R"({"accepted":false,"protocol":"scrivel.v1","session_id":"s1","command_id":"c1","web_search":true,)"
      R"("control":"invalid","message":"prompt requires text","validation":{"ok":false,)"
      R"("message":"prompt requires text"},"tool_results":[],"events":[{"kind":"runtime.turn_invalid"}]})");
  EXPECT_EQ(turn_invalid_message(json::parse(R"({"ok":false})")), "Invalid Scrivel command");
}

}  // namespace

namespace {

TEST(RuntimeTurnContext, StartedAndInvalidEvents) {
  auto started = turn_started_event("s1", "c1", 42);
  EXPECT_EQ(started["kind"], "runtime.turn_started");
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["detail"], "Tarnwick claimed command c1 for book-local native tool execution.");
  auto invalid = turn_invalid_event("s1", "c1", json::parse(R"({"ok":false})"), 42);
  EXPECT_EQ(invalid["kind"], "runtime.turn_invalid");
  EXPECT_EQ(invalid["status"], "failed");
  EXPECT_EQ(invalid["detail"], "Invalid Scrivel command");
}

}  // namespace
