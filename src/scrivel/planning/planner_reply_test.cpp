/*
 * Follows a model reply through the codec: into planned calls, into transcript messages, into
 * progress events, and finally into the verdict on a finished batch. Inputs are small JSON
 * literals, and planned calls are compared as written text, so key order matters as well as
 * values. The tables print the failing row's input.
 */
#include "scrivel/planning/planner_reply.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

// The message is pasted in unescaped, so it must itself be valid JSON.
json::value completion(std::string_view message) {
  return json::parse(R"({"choices":[{"message":)" + std::string(message) + "}]}");
}

TEST(ScrivelPlannerReply, ReplyToPlannedCalls) {
  struct Row {
    std::string message;
    std::string calls;
  };
  // The first row drops the unsupported rm and keeps read. In the second, "Read" fails the
  // case-sensitive name test, which leaves no call and turns the trimmed text into a finish. The
  // third keeps three calls: broken JSON and a non-string arguments field both become {}, while
  // the array survives, and the text beside them is ignored. Blank or absent content plans
  // nothing.
  for (
      const auto& row : std::vector<Row>{
          {R"({"content":"","tool_calls":[{"id":"a","function":{"name":"read","arguments":"{\"path\":\"x\"}"}},)"
           R"({"id":"b","function":{"name":"rm","arguments":"{}"}}]})",
           R"([{"tool":"read","arguments":{"path":"x"},"tool_call_id":"a","planner":"model-tool-call"}])"},
          {R"({"content":"  all done\n","tool_calls":[{"id":"b","function":{"name":"Read","arguments":"{}"}}]})",
           R"([{"tool":"finish","arguments":{"answer":"all done"},"tool_call_id":"model-assistant-content-finish",)"
           R"("planner":"model-assistant-content"}])"},
          {R"({"tool_calls":[{"function":{"name":"shell","arguments":"{not json"}},)"
           R"({"id":"c","function":{"name":"edit","arguments":{"path":"x"}}},)"
           R"({"id":"d","function":{"name":"write","arguments":"[1]"}}],"content":"ignored"})",
           R"([{"tool":"shell","arguments":{},"tool_call_id":"","planner":"model-tool-call"},)"
           R"({"tool":"edit","arguments":{},"tool_call_id":"c","planner":"model-tool-call"},)"
           R"({"tool":"write","arguments":[1],"tool_call_id":"d","planner":"model-tool-call"}])"},
          {R"({"content":" \t\n"})", "[]"},
          {R"({})", "[]"},
      })
    EXPECT_EQ(json::write(runtime_turn_tool_calls_from_model_response(completion(row.message))), row.calls)
        << row.message;
  EXPECT_TRUE(runtime_turn_tool_calls_from_model_response(json::parse(R"({"choices":[]})")).empty());
  EXPECT_TRUE(runtime_turn_model_response_message(json::parse(R"({"choices":[]})")).empty());
  auto message = runtime_turn_model_response_message(completion(R"({"content":"hi"})"));
  EXPECT_EQ(json::write(message), R"({"role":"assistant","content":"hi","tool_calls":[]})");
  EXPECT_TRUE(runtime_turn_model_message_present(message));
  EXPECT_FALSE(runtime_turn_model_message_present(json::object{}));
}

TEST(ScrivelPlannerReply, ToolResultContentCutAt4000Units) {
  // {"output": "<n x>"} pretty-printed is n + 18 characters.
  for (std::size_t whole : {4000u, 4001u}) {
    // Tries both sides of the limit: 3982 x's make exactly 4000 and come back whole, 3983 make
    // 4001 and are cut. The text is ASCII, so its byte size equals its UTF-16 length.
    json::object execution{{"result", {{"output", std::string(whole - 18, 'x')}}}};
    auto content = runtime_turn_model_tool_result_content(execution);
    // Guards the 18 used above: if the indented layout changed, this would fail before the limit
    // checks could mislead.
    ASSERT_EQ(json::write_pretty(execution.at("result")).size(), whole);
    if (whole == 4000) {
      EXPECT_EQ(content, json::write_pretty(execution.at("result")));
    } else {
      EXPECT_EQ(content.size(), 4000 + std::string("\n...[truncated for planner context]").size());
      EXPECT_TRUE(content.ends_with("\n...[truncated for planner context]"));
    }
  }
  // An execution record without a result still produces a message, with an empty object as its
  // content.
  auto message =
      runtime_turn_model_tool_result_message(json::parse(R"({"tool_call_id":"t1"})"), json::object{});
  EXPECT_EQ(json::write(message), R"({"role":"tool","tool_call_id":"t1","content":"{}"})");
}

TEST(ScrivelPlannerReply, TranscriptStepsAndMutation) {
  auto read_step =
      json::parse(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"read"}}]})");
  auto edit_step =
      json::parse(R"({"role":"assistant","content":"","tool_calls":[{"function":{"name":"edit"}}]})");
  auto text_step = json::parse(R"({"role":"assistant","content":"x","tool_calls":[]})");
  auto user_edit = json::parse(R"({"role":"user","tool_calls":[{"function":{"name":"write"}}]})");
  json::array transcript{read_step, text_step, read_step, user_edit};
  // Two of the four messages count: the text reply has no calls, and the last message has a write
  // call but the user role. That role also keeps it from being seen as a mutation below.
  EXPECT_EQ(runtime_turn_model_completed_steps(transcript), 2);
  EXPECT_FALSE(runtime_turn_model_transcript_has_mutation(transcript));
  transcript.push_back(edit_step);
  EXPECT_TRUE(runtime_turn_model_transcript_has_mutation(transcript));
}

TEST(ScrivelPlannerReply, ProgressEventsSkipHeldCallsAndFinish) {
  auto plan = json::parse(R"({"planner_mode":"model-tool-calls","model":"fake/m",)"
                          R"("model_response_message":{"role":"assistant","content":"Looking"}})");
  // Only read gets a tool event: the rm command is held for approval and finish is skipped by
  // name. With the reasoning event and the "Looking" text that makes three.
  auto calls =
      json::parse(
          R"([{"tool":"read","arguments":{"path":"a"}},{"tool":"shell","arguments":{"cmd":"rm -r a"}},)"
          R"({"tool":"finish","arguments":{"answer":"ok"}}])")
          .as_array();
  // Step index 1 is what the events show as step 2.
  auto events = runtime_turn_planner_progress_events("s1", "c1", plan, calls, 1, 9);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("kind"), json::value("reasoning_delta"));
  EXPECT_EQ(events[0].at("title"), json::value("Scrivel planner step 2"));
  EXPECT_EQ(events[1].at("kind"), json::value("assistant_delta"));
  EXPECT_EQ(events[2].at("kind"), json::value("tool_call"));
  EXPECT_EQ(events[2].at("tool"), json::value("read"));
  EXPECT_EQ(events[2].at("planner_step"), json::value(2));
  // Even an empty plan with no calls publishes its reasoning event.
  EXPECT_EQ(runtime_turn_planner_progress_events("s1", "c1", json::object{}, {}, 0, 9).size(), 1u);
  EXPECT_TRUE(runtime_turn_tool_calls_include_finish(calls));
  // Removes finish, the last call, so the same list then gives the opposite answer.
  calls.pop_back();
  EXPECT_FALSE(runtime_turn_tool_calls_include_finish(calls));

  auto failed = json::parse(R"({"accepted":false})");
  // The same failed record is judged under two modes: the model's batch runs on, the explicit one
  // stops. An accepted record never stops the batch, even without a mode.
  EXPECT_FALSE(runtime_turn_stops_tool_batch(plan, failed));
  EXPECT_TRUE(
      runtime_turn_stops_tool_batch(json::parse(R"({"planner_mode":"explicit-tool-calls"})"), failed));
  EXPECT_FALSE(runtime_turn_stops_tool_batch(json::object{}, json::parse(R"({"accepted":true})")));
}

TEST(ScrivelPlannerReply, ModelExecutionAccepted) {
  auto record = [](std::string_view tool, bool accepted, bool rejected = false) {
    json::object out{{"tool", tool}, {"accepted", accepted}};
    // The state is added only for rejected records; the others lack the field, which must read as
    // not rejected.
    if (rejected) out["approval_state"] = "rejected";
    return out;
  };
  auto coding = json::parse(R"({"text":"implement the parser"})");
  auto question = json::parse(R"({"text":"what is this"})");
  struct Row {
    json::value command;
    json::array records;
    bool accepted;
  };
  // The coding rows pair up. A rejected write excuses missing work where reading alone does not,
  // and a failed write is made good by a later edit but not by finish. The question rows need no
  // work, yet still fail when finish is unaccepted, is not last, or when there are no records.
  for (const auto& row : std::vector<Row>{
           {coding, {record("read", true), record("write", true, true), record("finish", true)}, true},
           {coding, {record("read", true), record("finish", true)}, false},
           {coding, {record("write", false), record("edit", true), record("finish", true)}, true},
           {coding, {record("write", false), record("finish", true)}, false},
           {question, {record("finish", true)}, true},
           {question, {record("read", true), record("finish", false)}, false},
           {question, {record("finish", true), record("read", true)}, false},
           {question, {}, false},
       })
    EXPECT_EQ(runtime_turn_model_execution_accepted(row.command, row.records), row.accepted)
        << json::write(row.command) << json::write(row.records);
}

}  // namespace
