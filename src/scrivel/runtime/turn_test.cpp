/*
 * Checks how a runtime turn is reported and closed: the record built from a turn's state, the rule
 * that decides whether its tool calls count as accepted, the receipt for a turn that broke off,
 * and the release of a binding's active command. The tests build their input in memory, partly
 * from small JSON texts, and compare the returned values. Times and ids are passed in as arguments
 * or fields, so the expected results are fixed.
 */
#include "scrivel/runtime/turn.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "scrivel/testkit.hpp"

namespace json = platform::json;
using namespace scrivel;
using scrivel::testkit::keys;

namespace {

TEST(RuntimeTurnExecution, MembersInOrderAndMessagePerOutcome) {
  TurnExecution turn;
  turn.session_id = "s1";
  turn.command_id = "c1";
  turn.command_kind = "commit";
  turn.plan = json::parse(R"({"planner_mode":"explicit-tool-calls"})").as_object();
  // The plan goes in twice because the record reads both places: planner_mode is expected to match
  // the plan's own mode, and planner_step_count of 1 matches the single entry in this array.
  turn.planner_steps = json::array{turn.plan};
  auto record = turn_execution_record(turn);
  // The full key list is compared in order, so a member that is added, dropped or moved in the
  // record makes this check fail.
  EXPECT_EQ(keys(record),
            (std::vector<std::string>{
                "accepted",         "protocol",      "session_id",        "command_id",
                "web_search",       "control",       "message",           "runtime_control_decision",
                "planner",          "planner_steps", "planner_mode",      "planner_step_count",
                "model_step_limit", "tool_results",  "test_results",      "test_events",
                "eval_results",     "eval_events",   "commit_results",    "commit_events",
                "review_receipts",  "review_events", "deferred_steering", "waiting_approval",
                "approval",         "events"}));
  EXPECT_EQ(record.at("planner_mode"), json::value("explicit-tool-calls"));
  EXPECT_EQ(record.at("planner_step_count"), json::value(1));

  struct Case {
    bool accepted;
    bool waiting;
    const char* control;
    const char* message;
  };
  // command_kind stays "commit" for all rows, so the third row shows that waiting replaces the
  // control with "await_approval". The second shows a refused turn that keeps its control and
  // changes the message.
  for (const auto& c : std::vector<Case>{
           {true, false, "commit", "Tarnwick native runtime turn completed `commit`"},
           {false, false, "commit", "Tarnwick native runtime turn failed during tool execution"},
           {true, true, "await_approval",
            "Tarnwick is waiting for operator approval before continuing this turn"},
       }) {
    turn.accepted = c.accepted;
    turn.waiting_approval = c.waiting;
    auto out = turn_execution_record(turn);
    EXPECT_EQ(out.at("control"), json::value(c.control));
    EXPECT_EQ(out.at("message"), json::value(c.message));
    EXPECT_EQ(out.at("waiting_approval"), json::value(c.waiting));
  }

  // A plan without a mode reads as the built-in fallback.
  turn.plan = {};
  EXPECT_EQ(turn_execution_record(turn).at("planner_mode"), json::value("deterministic-fallback"));
}

TEST(RuntimeTurnExecution, ToolAcceptance) {
  auto explicit_plan = R"({"planner_mode":"explicit-tool-calls"})";
  auto failed_plan = R"({"planner_mode":"model-tool-calls","failed":true})";
  auto model_plan = R"({"planner_mode":"model-tool-calls"})";
  auto ok = R"({"tool":"write","accepted":true})";
  auto bad = R"({"tool":"write","accepted":false})";
  auto finish = R"({"tool":"finish","accepted":true})";
  struct Case {
    std::vector<const char*> plans;
    std::vector<const char*> results;
    bool want;
  };
  // With an explicit plan one refused call is enough to fail the turn, and a plan marked failed
  // spoils it although its one result was accepted. In the last row an early refused write is
  // forgiven, because the model turn still ends in an accepted finish.
  for (const auto& c : std::vector<Case>{
           {{explicit_plan}, {}, true},
           {{explicit_plan}, {ok, finish}, true},
           {{explicit_plan}, {ok, bad}, false},
           {{explicit_plan, failed_plan}, {ok}, false},
           // A model turn must end with an accepted finish, even when every call was accepted.
           {{model_plan}, {ok}, false},
           {{model_plan}, {bad, ok, finish}, true},
       }) {
    json::array plans;
    json::array results;
    for (const auto* p : c.plans) plans.push_back(json::parse(p));
    for (const auto* r : c.results) results.push_back(json::parse(r));
    auto command = json::parse(R"({"command":"prompt","text":"look around"})");
    EXPECT_EQ(turn_tools_accepted(command, plans, results), c.want)
        << json::write(plans) << json::write(results);
  }
}

TEST(RuntimeTurnExecution, ErrorReceiptResolvesTheClaimedCommandAsFailed) {
  // The claim id sits in the inner receipt and the web search flag in the inner command; both are
  // expected at the top level of the error receipt.
  auto claim = json::parse(R"({"command_id":"c1","command":{"command":"prompt","web_search":true},)"
                           R"("command_entry":{"sequence":1},"receipt":{"claim_id":"k1"}})")
                   .as_object();
  auto receipt = turn_error_receipt("s1", "/b", claim, "loop", "write failed: disk full",
                                    json::array{json::object{{"id", "e1"}}}, 42);
  EXPECT_EQ(receipt.at("kind"), json::value("scrivel.runtime-receipt"));
  EXPECT_EQ(receipt.at("status"), json::value("runtime-failed"));
  EXPECT_EQ(receipt.at("command_id"), json::value("c1"));
  EXPECT_EQ(receipt.at("claim_id"), json::value("k1"));
  EXPECT_EQ(receipt.at("consumer_id"), json::value("loop"));
  EXPECT_EQ(receipt.at("web_search"), json::value(true));
  EXPECT_EQ(receipt.at("control"), json::value("runtime-error"));
  EXPECT_EQ(receipt.at("message"), json::value("write failed: disk full"));
  EXPECT_EQ(receipt.at("completed_at"), json::value(42));
  EXPECT_EQ(receipt.at("events").as_array().size(), 1u);
  // The nested execution has to agree with the runtime-failed status, so a reader that looks at
  // accepted alone still sees a turn that did not succeed.
  EXPECT_EQ(receipt.at("execution").at("accepted"), json::value(false));
}

TEST(RuntimeTurnCleanUp, ClearsOnlyItsOwnActiveCommand) {
  ScrivelSessionBinding binding("s1", "/b");
  binding.active_command_id = "c1";
  // A turn that ends late must not wipe the mark of a command that has since become active, so
  // releasing c2 leaves c1 in place.
  turn_release_active_command(binding, "c2");
  EXPECT_EQ(binding.active_command_id, "c1");
  turn_release_active_command(binding, "c1");
  EXPECT_EQ(binding.active_command_id, "");
}

}  // namespace
