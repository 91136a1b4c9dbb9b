#include "scrivel/session/steering.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/json.hpp"
#include "scrivel/journal/records.hpp"
#include "scrivel/runtime/control.hpp"
#include "scrivel/tools/events.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

json::object obj(std::string_view text) { return json::parse(text).as_object(); }

std::vector<std::string> kinds(const json::array& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.emplace_back(event.at("kind").as_string());
  return out;
}

// A session whose queue holds only a steer and a cancel: the control state defers the steer and drops the
// cancel, and each settles at once without a tool.
TEST(ScrivelSteering, IdleSteerDeferredAndIdleCancelDropped) {
  ScrivelSessionBinding binding{"s1", "/b"};
  json::array commands;
  for (const auto* text : {R"({"command":"steer","text":"use tabs","packet":{"command_id":"st1"}})",
                           R"({"command":"cancel","packet":{"command_id":"ca1"}})"})
    commands.emplace_back(command_record(obj(text), binding, 1));
  auto state = runtime_control_state_from_logs("s1", "/b", commands, json::array{}, "/j");

  auto steer_decision = runtime_turn_control_decision(state, "st1");
  auto cancel_decision = runtime_turn_control_decision(state, "ca1");
  auto steer_effect = scrivel_json_string(steer_decision, "effect", "");
  auto cancel_effect = scrivel_json_string(cancel_decision, "effect", "");
  ASSERT_EQ(steer_effect, "defer-steer");
  ASSERT_EQ(cancel_effect, "drop-cancel");
  const auto& steer = commands[0].at("command");
  const auto& cancel = commands[1].at("command");
  EXPECT_TRUE(runtime_turn_defers_idle_steer(steer, steer_effect));
  EXPECT_FALSE(runtime_turn_drops_idle_control(steer, steer_effect));
  EXPECT_TRUE(runtime_turn_drops_idle_control(cancel, cancel_effect));
  EXPECT_FALSE(runtime_turn_defers_idle_steer(cancel, "defer-steer"));
  EXPECT_FALSE(runtime_turn_drops_idle_control(json::object{}, "drop-cancel"));
  EXPECT_TRUE(runtime_turn_control_decision(state, "none").empty());

  json::array events;
  auto dropped = runtime_turn_dropped_control_execution("s1", "ca1", cancel, cancel_decision, events, 5);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"cancel_dropped", "runtime.turn_finished"}));
  EXPECT_EQ(events[0].at("detail"),
            json::value(
                "Tarnwick dropped cancel command ca1 because no native Scrivel turn was active or pending."));
  EXPECT_EQ(events[1].at("detail"), json::value("Tarnwick native runtime turn executed 0 tool call(s)."));
  EXPECT_EQ(dropped.at("control"), json::value("cancel_dropped"));
  EXPECT_EQ(dropped.at("runtime_control_decision"), json::value(cancel_decision));
  for (const auto* key : {"tool_results", "test_results", "test_events", "eval_results", "eval_events",
                          "commit_results", "commit_events", "review_receipts", "review_events"})
    EXPECT_TRUE(dropped.at(key).as_array().empty()) << key;

  json::array steer_events;
  auto deferred = runtime_turn_deferred_steer_execution("s1", "st1", steer, steer_decision, steer_events, 6);
  EXPECT_EQ(kinds(steer_events), (std::vector<std::string>{"steer_deferred", "runtime.turn_finished"}));
  EXPECT_EQ(deferred.at("message"),
            json::value("Tarnwick native runtime deferred idle `steer` into the next Scrivel turn"));
  EXPECT_EQ(deferred.at("events"), json::value(steer_events));
}

TEST(ScrivelSteering, DeferredSteeringReachesTheNextTurnOnce) {
  auto first = runtime_turn_deferred_steer_event("s1", "st1", obj(R"({"text":"use tabs"})"), 10);
  auto second = runtime_turn_deferred_steer_event("s1", "st2", obj(R"({"text":"keep it short"})"), 11);
  auto no_text = obj(R"({"kind":"steer_deferred","command_id":"st3","content":"from content"})");
  auto no_id = obj(R"({"kind":"steer_deferred","steering_text":"lost"})");
  json::array events{first, second, no_text, no_id};
  auto items = runtime_turn_pending_deferred_steering(events);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(json::write(items[0]), R"({"command_id":"st1","steering_text":"use tabs","created_at":10,)"
                                   R"("source_event_id":")" +
                                       std::string(first.at("id").as_string()) + R"("})");
  EXPECT_EQ(items[2].at("steering_text"), json::value("from content"));
  EXPECT_EQ(items[2].at("created_at"), json::value(""));

  auto command = runtime_turn_command_with_deferred_steering(obj(R"({"text":"go"})"), items);
  EXPECT_EQ(command.at("deferred_steering"), json::value(items));
  EXPECT_EQ(runtime_turn_command_with_deferred_steering(obj(R"({"a":1})"), {}), obj(R"({"a":1})"));

  auto applied = runtime_turn_applied_deferred_steer_event("s/1", "c9", items[0], 20);
  EXPECT_EQ(applied.at("id"), json::value("tarnwick-s_1-st1-steer_applied-c9-20"));
  EXPECT_EQ(applied.at("detail"),
            json::value("Tarnwick applied deferred steering from command st1 to turn c9."));
  events.emplace_back(applied);
  events.emplace_back(
      runtime_turn_steer_settlement_event("s1", "st2", obj(R"({"text":"keep it short"})"), false, 21));
  auto left = runtime_turn_pending_deferred_steering(events);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("command_id"), json::value("st3"));
}

TEST(ScrivelSteering, SettlementEventShape) {
  auto dropped = runtime_turn_steer_settlement_event("s1", "st1", obj(R"({"text":"t"})"), false, 3);
  EXPECT_EQ(
      json::write(dropped),
      R"({"id":"tarnwick-s1-st1-steer_dropped-3","protocol":"scrivel.v1","session_id":"s1",)"
      R"("command_id":"st1","lane":"runtime","kind":"steer_dropped","event":"steer_dropped",)"
      R"("title":"Scrivel steering dropped","status":"failed",)"
      R"("detail":"Tarnwick could not apply steering for command st1.","content":"t","steering_text":"t",)"
      R"("settlement":"dropped","created_at":3,"source":"tarnwick-native-runtime-turn"})");
  auto applied = runtime_turn_steer_settlement_event("s1", "st1", obj(R"({"text":"t"})"), true, 3);
  EXPECT_EQ(applied.at("status"), json::value("done"));
  EXPECT_EQ(applied.at("detail"), json::value("Tarnwick applied steering for command st1."));
  struct Row {
    std::string command;
    bool web_search;
  };
  for (const auto& row : std::vector<Row>{
           {R"({"command":"cancel","payload":{"web_search":true}})", true},
           {R"({"command":"cancel","web_search":false,"payload":{"web_search":true}})", false}}) {
    json::array events;
    auto result = runtime_turn_dropped_control_execution("s1", "c", obj(row.command), {}, events, 1);
    EXPECT_EQ(result.at("web_search"), json::value(row.web_search)) << row.command;
  }
}

}  // namespace
