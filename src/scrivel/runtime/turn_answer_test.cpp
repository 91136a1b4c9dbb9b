#include "scrivel/runtime/turn_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = platform::json;
using namespace scrivel;

namespace {

std::string keys_of(const json::object& object) {
  std::string out;
  for (const auto& item : object) {
    if (!out.empty()) out += ',';
    out += item.key();
  }
  return out;
}

TEST(RuntimeTurnAnswer, ConsumerIdOnlyFromAStringMember) {
  struct Case {
    const char* body;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{R"({"consumer_id":"lectrin"})", "lectrin"},
                                         {R"({"consumer_id":5})", "tarnwick-native-runtime-turn"},
                                         {R"({})", "tarnwick-native-runtime-turn"},
                                         {R"([1])", "tarnwick-native-runtime-turn"},
                                         {R"({"consumer_id":""})", ""}})
    EXPECT_EQ(turn_consumer_id(json::parse(c.body)), c.want) << c.body;
}

TEST(RuntimeTurnAnswer, RootRefusalIsTheExactDocument) {
  auto out = turn_root_refusal("s1", "/book/a", "/book/b");
  EXPECT_EQ(json::write(out),
            R"({"kind":"scrivel-runtime-turn","protocol":"scrivel.v1","owner":"tarnwick","accepted":false,)"
            R"("session_id":"s1","book_root":"/book/a","requested_book_root":"/book/b","ran":false,)"
            R"("error":"Scrivel session is bound to a different Pagrel root"})");
}

TEST(RuntimeTurnAnswer, IdleAnswerProjectsBothClaimStates) {
  auto state =
      json::parse(R"({"kind":"scrivel-runtime-claim-state","protocol":"scrivel.v1","owner":"tarnwick",
    "session_id":"s1","book_root":"/b","command_count":3,"receipt_count":"2","claimable_command_count":1.5,
    "claim_ready":true,"claimable_commands":[{"command_id":"c1"}],"extra":1})");
  auto out = turn_idle_answer("s1", "/b", json::array{}, state, json::value(nullptr));
  EXPECT_EQ(keys_of(out),
            "kind,protocol,owner,accepted,session_id,book_root,ran,message,claim_receipts,claim_state,"
            "previous_claim_state");
  EXPECT_EQ(out["message"], "No claimable or claimed Scrivel command is ready for a native runtime turn.");
  // Mistyped counters read as 0, the command lists are left out, a non-object gives all defaults.
  EXPECT_EQ(json::write(out["claim_state"]),
            R"({"kind":"scrivel-runtime-claim-state","protocol":"scrivel.v1","owner":"tarnwick",)"
            R"("session_id":"s1","book_root":"/b","command_count":3,"receipt_count":0,)"
            R"("claimable_command_count":0,"claimed_command_count":0,"delivered_command_count":0,)"
            R"("invalid_command_count":0,"order_blocked_command_count":0,"claim_ready":true})");
  EXPECT_EQ(json::write(out["previous_claim_state"]),
            R"({"kind":"","protocol":"","owner":"","session_id":"","book_root":"","command_count":0,)"
            R"("receipt_count":0,"claimable_command_count":0,"claimed_command_count":0,)"
            R"("delivered_command_count":0,"invalid_command_count":0,"order_blocked_command_count":0,)"
            R"("claim_ready":false})");
}

TEST(RuntimeTurnAnswer, TurnAnswerKeepsItsShapeWhateverTheRecordsHold) {
  RuntimeTurnOutcome outcome;
  outcome.session_id = "s1";
  outcome.book_root = "/b";
  outcome.command_id = "c1";
  outcome.claim_receipts =
      json::parse(R"([{"status":"claimed","command_id":"c1","note":"dropped"}])").as_array();
  outcome.turn_receipt = nullptr;
  outcome.execution = json::parse(R"({"accepted":true,"waiting_approval":true,"approval":{"id":"a1"},
    "planner":{"planner_mode":"explicit","tool_call_count":2,"extra":1},"tool_results":[{"ok":1}],
    "step_results":[1],"model_step_limit":"4"})");
  outcome.package_results = json::parse(R"([{"event":"package_built","package_manifest":"bad"}])").as_array();
  outcome.package_events = json::parse(R"([{"anything":"as stored"}])").as_array();
  outcome.book_results = json::parse(R"([7])").as_array();
  auto out = turn_answer(outcome);
  EXPECT_EQ(keys_of(out),
            "kind,protocol,owner,accepted,session_id,book_root,ran,command_id,capability_resolution,"
            "claim_receipts,turn_receipt,runtime_control_state,runtime_control_decision,execution,"
            "package_results,package_events,book_results,claim_state,previous_claim_state");
  EXPECT_EQ(out["accepted"], true);
  EXPECT_EQ(out["ran"], true);
  EXPECT_TRUE(out["turn_receipt"].is_null());
  EXPECT_EQ(out["capability_resolution"], json::object{});
  EXPECT_EQ(
      json::write(out["claim_receipts"]),
      R"([{"kind":"","protocol":"","owner":"","session_id":"","book_root":"","command_id":"c1",)"
      R"("status":"claimed","runtime_mode":"","claim_id":"","consumer_id":"","control":"","message":""}])");
  EXPECT_EQ(
      json::write(out["execution"]),
      R"({"accepted":true,"protocol":"","session_id":"","command_id":"","web_search":false,"control":"",)"
      R"("message":"","waiting_approval":true,"approval":{"id":"a1"},"planner_mode":"",)"
      R"("planner_step_count":0,"model_step_limit":0,)"
      R"("planner":{"planner_mode":"explicit","model":"","tool_call_count":2},"tool_results":[{"ok":1}],)"
      R"("test_results":[],"eval_results":[],"commit_results":[],"review_receipts":[],"deferred_steering":[]})");
  // A decision naming no command: every member empty.
  for (const auto& item : out["runtime_control_decision"].as_object())
    EXPECT_EQ(item.value(), "") << item.key();
  EXPECT_EQ(
      json::write(out["package_results"]),
      R"([{"protocol":"","session_id":"","command_id":"","event":"package_built","path":"","detail":"",)"
      R"("package_manifest":{"kind":"","protocol":"","status":"","package_kind":"","context_path":"",)"
      R"("source_inventory_count":0,"source_present_count":0,"promoted_source_count":0,)"
      R"("source_promotion_status":"","manifest_path":"","promoted_source_root":""}}])");
  EXPECT_EQ(out["package_events"], outcome.package_events);
  EXPECT_EQ(
      json::write(out["book_results"]),
      R"([{"kind":"","protocol":"","owner":"","session_id":"","command_id":"","result_id":"",)"
      R"("result_path":"","book_result":{"result_id":"","summary":"","artifacts":[],)"
      R"("requires_review":false,"notify_vellmar":false},"executable_book_event":{"protocol":"","id":"",)"
      R"("book_id":"","command_id":"","result_id":"","event_type":"","accepted":false,)"
      R"("requires_review":false,"notify_vellmar":false}}])");
}

TEST(RuntimeTurnAnswer, TurnReceiptIsProjectedWhenWritten) {
  RuntimeTurnOutcome outcome;
  outcome.turn_receipt =
      json::parse(R"({"status":"completed","consumer_id":"tarnwick-native-runtime-turn"})");
  outcome.execution = json::parse(R"({"accepted":"yes"})");
  auto out = turn_answer(outcome);
  EXPECT_EQ(out["accepted"], false);
  EXPECT_EQ(out["turn_receipt"].as_object().size(), 12u);
  EXPECT_EQ(out["turn_receipt"].at("status"), "completed");
}

}  // namespace

namespace {

TEST(RuntimeTurnAnswer, BookRootGuardAdoptsOnceAndRefusesAnyOtherRoot) {
  struct Case {
    const char* bound;
    const char* requested;
    bool refused;
    const char* after;
  };
  for (const Case& c : std::vector<Case>{{"", "/book", false, "/book"},
                                         {"/book", "/book", false, "/book"},
                                         {"/book", "/booK", true, "/book"},
                                         {"/book", "/book/", true, "/book"},
                                         {"/book", "", true, "/book"},
                                         {"", "", true, ""}}) {
    ScrivelSessionBinding binding("s1", c.bound);
    auto refusal = turn_guard_book_root(binding, c.requested);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.bound << " " << c.requested;
    EXPECT_EQ(binding.book_root, c.after) << c.bound << " " << c.requested;
    if (refusal) {
      EXPECT_EQ((*refusal)["book_root"], c.bound);
      EXPECT_EQ((*refusal)["requested_book_root"], c.requested);
    }
  }
  // The first turn's root sticks: a second turn with another root is refused.
  ScrivelSessionBinding binding("s1", "");
  EXPECT_FALSE(turn_guard_book_root(binding, "/a"));
  EXPECT_TRUE(turn_guard_book_root(binding, "/b"));
  EXPECT_EQ(binding.book_root, "/a");
}

}  // namespace
