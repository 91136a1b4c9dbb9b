#include "scrivel/runtime/turn_plan.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/records.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

TEST(ScrivelTurnPlan, BuiltInBatchPerKind) {
  struct Row {
    std::string command;
    std::string batch;
  };
  for (
      const auto& row : std::vector<Row>{
          {R"({})", R"([])"},
          {R"({"command":"steer"})",
           R"([{"tool":"finish","arguments":{"answer":"Native Scrivel runtime applied steering context to the active or next claimed turn."}}])"},
          {R"({"command":"run_build"})",
           R"([{"tool":"roza_cmd","arguments":{"command":"build","timeout_ms":60000,"max_output_chars":16000}},)"
           R"({"tool":"roza_check","arguments":{"timeout_ms":60000,"max_output_chars":16000}},)"
           R"({"tool":"finish","arguments":{"answer":"Native Scrivel runtime completed run_build."}}])"},
          {R"({"command":"run_tests","payload":{"roza_check_target":"wasm"}})",
           R"([{"tool":"roza_cmd","arguments":{"command":"check","path":"wasm","timeout_ms":60000,"max_output_chars":16000}},)"
           R"({"tool":"roza_check","arguments":{"target":"wasm","timeout_ms":60000,"max_output_chars":16000}},)"
           R"({"tool":"finish","arguments":{"answer":"Native Scrivel runtime completed run_tests."}}])"},
          {R"({"command":"run_eval","payload":{"roza_cmd_command":"test","roza_cmd_target":"js"}})",
           R"([{"tool":"roza_cmd","arguments":{"command":"test","path":"js","timeout_ms":60000,"max_output_chars":16000}},)"
           R"({"tool":"roza_check","arguments":{"timeout_ms":60000,"max_output_chars":16000}},)"
           R"({"tool":"finish","arguments":{"answer":"Native Scrivel runtime completed run_eval."}}])"},
          {R"({"command":"cancel"})",
           R"([{"tool":"finish","arguments":{"answer":"Native Scrivel runtime recorded cancel with no generic task execution."}}])"},
          {R"({"command":"reject"})",
           R"([{"tool":"finish","arguments":{"answer":"Native Scrivel runtime recorded reject review and wrote a Pagrel review receipt."}}])"},
          {R"({"command":"commit"})",
           R"([{"tool":"finish","arguments":{"answer":"Native Scrivel runtime is creating a book-local git commit and proof event."}}])"},
          {R"({"command":"package"})",
           R"([{"tool":"finish","arguments":{"answer":"Native Scrivel runtime recorded command `package`. No explicit runtime_tool_calls were provided."}}])"},
          {R"({"command":"run_build","runtime_tool_calls":[{"tool":"read","arguments":{"path":"a"}}]})",
           R"([{"tool":"read","arguments":{"path":"a"}}])"},
          {R"({"runtime_tool_calls":[],"packet":{"runtime_tool_calls":[{"tool":"Nope"}]}})",
           R"([{"tool":"Nope"}])"},
      })
    EXPECT_EQ(json::write(runtime_turn_tool_calls(json::parse(row.command))), row.batch) << row.command;
}

TEST(ScrivelTurnPlan, CommandReaders) {
  struct Row {
    std::string command;
    std::int32_t steps;
    std::string text, model;
    bool model_planned;
  };
  for (const auto& row : std::vector<Row>{
           {R"({})", 8, "", "", true},
           {R"({"payload":{"planner_max_steps":0}})", 1, "", "", true},
           {R"({"payload":{"planner_max_steps":-5}})", 1, "", "", true},
           {R"({"payload":{"planner_max_steps":25}})", 20, "", "", true},
           {R"({"payload":{"planner_max_steps":7.9}})", 7, "", "", true},
           {R"({"payload":{"planner_max_steps":"12"}})", 8, "", "", true},
           {R"({"text":"","packet":{"message":"p"},"payload":{"message":"q"}})", 8, "p", "", true},
           {R"({"payload":{"message":"q","model":"m2"},"command":"steer"})", 8, "q", "m2", true},
           {R"({"model":"","packet":{"payload":{"model":"m4"}},"command":"commit"})", 8, "", "m4", false},
           {R"({"command":"package","runtime_tool_calls":[{"tool":"read"}]})", 8, "", "", false},
       }) {
    auto command = json::parse(row.command);
    EXPECT_EQ(runtime_turn_model_max_steps(command), row.steps) << row.command;
    EXPECT_EQ(runtime_turn_prompt_text(command), row.text) << row.command;
    EXPECT_EQ(runtime_turn_requested_model(command), row.model) << row.command;
    EXPECT_EQ(runtime_turn_requires_model_planning(command), row.model_planned) << row.command;
  }
  EXPECT_EQ(runtime_turn_requested_model_label(json::object{}), "default model");
}

TEST(ScrivelTurnPlan, CallIdsAndPlanRecord) {
  EXPECT_EQ(runtime_turn_tool_call_id(json::parse(R"({"tool_call_id":"call_9"})"), 1, 1), "call_9");
  EXPECT_EQ(runtime_turn_tool_call_id(json::parse(R"({"tool_call_id":""})"), 3, 0), "runtime-step-3-tool-0");
  EXPECT_EQ(runtime_turn_tool_call_id(json::parse(R"({"tool_call_id":5})"), 1, 1), "runtime-step-1-tool-1");
  EXPECT_EQ(
      json::write(turn_plan_record(kScrivelPlannerFallback, json::array{})),
      R"({"kind":"scrivel-runtime-turn-planner","protocol":"scrivel.v1","planner_mode":"deterministic-fallback",)"
      R"("tool_calls":[],"events":[]})");
}

}  // namespace
