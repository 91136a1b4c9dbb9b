/*
 * Exercises the life of a held tool call: the id and events made for it, the wait for an
 * operator's decision, and the checkpoint from which its turn continues. The builder and lookup
 * tests work on plain JSON, while the wait tests share a fixture that first writes a pending
 * request to a journal in a temporary directory. Ids tie the parts together: the same command,
 * call and index must give the same approval id in the request, the decision and the checkpoint.
 */
#include "scrivel/intake/approval.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "scrivel/journal/checkpoint.hpp"
#include "scrivel/journal/journal.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// The first two ids are derived from the command id, the call and the index. The third call brings
// its own approval_id, which is returned as it stands, whatever the index.
TEST(ScrivelApproval, IdFromSeedOrOwnMember) {
  struct Row {
    std::string call;
    std::int32_t index;
    std::string id;
  };
  // The literal ids pin the exact form of the seed. Were it to change, calls already held in a
  // journal would no longer match the ids recorded for them.
  for (const auto& row : std::vector<Row>{
           {R"({"tool":"shell","arguments":{"cmd":"ls"}})", 1002, "scrivel-approval-972bf5047eb8369b4c03"},
           {R"({"tool":"shell"})", 0, "scrivel-approval-58745394ec5b07b92484"},
           {R"({"tool":"write","approval_id":"mine","arguments":{"a":1}})", 7, "mine"},
       }) {
    EXPECT_EQ(runtime_tool_approval_id("c1", json::parse(row.call), row.index), row.id) << row.call;
  }
  // Member order is part of the seed.
  EXPECT_NE(runtime_tool_approval_id("c1", json::parse(R"({"tool":"x","arguments":{"a":1,"b":2}})"), 0),
            runtime_tool_approval_id("c1", json::parse(R"({"tool":"x","arguments":{"b":2,"a":1}})"), 0));
}

TEST(ScrivelApproval, EventPerState) {
  auto call = json::parse(R"({"tool":"shell","arguments":{"cmd":"rm -rf x"}})");
  // The session id "s/1" is made "s_1" inside the event id but stays unchanged in session_id. With
  // no tool call id given, index 1000 yields "runtime-step-1001-tool-0", and with no control
  // command id the event id ends in "request".
  auto request = runtime_tool_approval_event("s/1", "c1", call, 1000, "pending", "", "", 42);
  // Compared as written text, so the order of the members is checked along with their values.
  EXPECT_EQ(
      json::write(request),
      R"({"id":"tarnwick-s_1-scrivel-approval-07cc9969ac31f6dd349c-pending-request",)"
      R"("protocol":"scrivel.v1","contract_id":"ostrane-conversation-control.v1",)"
      R"("control_kind":"tool-approval","control_id":"scrivel-approval-07cc9969ac31f6dd349c",)"
      R"("approval_id":"scrivel-approval-07cc9969ac31f6dd349c","session_id":"s/1","command_id":"c1",)"
      R"("target_command_id":"c1","control_command_id":"","tool_call_id":"runtime-step-1001-tool-0",)"
      R"("tool":"shell","arguments":{"cmd":"rm -rf x"},"lane":"approval",)"
      R"("kind":"tool.approval_requested","event":"tool.approval_requested","title":"Approval needed",)"
      R"("status":"running","state":"pending",)"
      R"("detail":"This shell command can affect external systems, dependencies, or broad workspace state.",)"
      R"("created_at":42,"source":"tarnwick-native-runtime-control"})");
  struct Row {
    std::string state, kind, title, status, detail;
  };
  // The last row shows that states are matched by case: "Approved" is no decision and gets the
  // kind, title and detail of a request. Its status is still "done", because "running" belongs to
  // the exact state "pending".
  for (const auto& row : std::vector<Row>{
           {"approved", "tool.approval_approved", "Tool approved", "done",
            "Operator approved `shell`. Tarnwick may continue this turn."},
           {"rejected", "tool.approval_rejected", "Tool rejected", "done",
            "Operator rejected `shell`. Tarnwick will not execute it."},
           {"Approved", "tool.approval_requested", "Approval needed", "done",
            "This shell command can affect external systems, dependencies, or broad workspace state."},
       }) {
    // Here the given "t9" takes the place of a tool call id derived from the index, and "k2" ends
    // the event id where the pending event had "request".
    auto event = runtime_tool_approval_event("s1", "c1", call, 0, row.state, "t9", "k2", 5);
    EXPECT_EQ(event.at("kind"), json::value(row.kind)) << row.state;
    EXPECT_EQ(event.at("title"), json::value(row.title)) << row.state;
    EXPECT_EQ(event.at("status"), json::value(row.status)) << row.state;
    EXPECT_EQ(event.at("detail"), json::value(row.detail)) << row.state;
    EXPECT_EQ(event.at("tool_call_id"), json::value("t9"));
    EXPECT_TRUE(event.at("id").as_string().ends_with("-" + row.state + "-k2")) << event.at("id");
  }
}

// The tool name alone does not settle the need for approval: both calls are to "shell", and the
// command text makes the difference.
TEST(ScrivelApproval, RequiresApprovalAndWaitMs) {
  EXPECT_TRUE(
      runtime_tool_requires_approval(json::parse(R"({"tool":"shell","arguments":{"cmd":"sudo ls"}})")));
  EXPECT_FALSE(runtime_tool_requires_approval(json::parse(R"({"tool":"shell","arguments":{"cmd":"ls"}})")));
  struct Row {
    std::string command;
    std::int32_t ms;
  };
  // The wait is read from the payload and kept within 0 to 900000 ms: -5 becomes 0 and 2000000
  // becomes 900000. A missing value or one of the wrong type, such as the string "10", gives the
  // default of 300000.
  for (const auto& row : std::vector<Row>{{R"({})", 300000},
                                          {R"({"payload":{"approval_wait_ms":-5}})", 0},
                                          {R"({"payload":{"approval_wait_ms":2000000}})", 900000},
                                          {R"({"payload":{"approval_wait_ms":"10"}})", 300000},
                                          {R"({"payload":{"approval_wait_ms":250}})", 250}})
    EXPECT_EQ(runtime_approval_wait_ms(json::parse(row.command)), row.ms) << row.command;
}

TEST(ScrivelApproval, LookupsOfRequestAndLatestEvent) {
  auto call = json::parse(R"({"tool":"shell","arguments":{"cmd":"curl x"}})");
  auto first = runtime_tool_approval_event("s1", "c1", call, 0, "pending", "t1", "", 1);
  std::string id(first.at("approval_id").as_string());
  // Same approval id, different tool call id, so the lookup below shows which of two requests it
  // returns.
  auto second = first;
  second["tool_call_id"] = "t2";
  // Shares the approval id and the pending state but has another kind. Placed first in the array,
  // it would be returned if the request lookup did not look at the kind.
  json::object checkpoint{{"approval_id", id}, {"kind", "runtime.turn_checkpointed"}, {"state", "pending"}};
  auto approved = runtime_tool_approval_event("s1", "c1", call, 0, "approved", "t1", "k1", 2);
  auto rejected = runtime_tool_approval_event("s1", "c1", call, 0, "rejected", "t1", "k2", 3);
  json::array events{checkpoint, first, second, approved, rejected, json::object{{"approval_id", "other"}}};
  // The first request wins here, although the second one is also pending under the same id.
  EXPECT_EQ(runtime_tool_approval_request_for_id(events, id).at("tool_call_id"), json::value("t1"));
  // This lookup goes the other way and takes the latest event: the rejection follows the approval,
  // so it is the one returned.
  EXPECT_EQ(runtime_tool_approval_event_for_id(events, id).at("state"), json::value("rejected"));
  // A decision without its request does not count as a request.
  EXPECT_TRUE(runtime_tool_approval_request_for_id(json::array{approved}, id).empty());
  EXPECT_TRUE(runtime_tool_approval_event_for_id(events, "none").empty());
}

// A book whose session journal holds one pending approval request, for a shell call.
struct PendingApproval {
  // The members are initialized in the order they are declared, and later ones use earlier ones:
  // book needs home, request needs call, and id needs request. Moving one up would read a member
  // that is not yet built.
  testsupport::TempDir home;
  std::string book = home.path() + "/book";
  json::value call = json::parse(R"({"tool":"shell","arguments":{"cmd":"rm x"}})");
  json::object request = runtime_tool_approval_event("s1", "c1", call, 0, "pending", "", "", 1);
  std::string id{request.at("approval_id").as_string()};

  // Blocks until the append has finished, so a test body starts with the request already in the
  // journal.
  PendingApproval() { block_on(append_session_journal(book, "s1", "event", request)); }
};

// The wait returns the pending request at its deadline, and a decision appended meanwhile (announced through
// the binding's live events) ends the wait at once rather than at the deadline.
TEST(ScrivelApproval, WaitEndsAtDeadlineOrOnDecision) {
  PendingApproval pending_approval;
  const auto& [home, book, call, request, id] = pending_approval;

  auto started = std::chrono::steady_clock::now();
  // No binding is passed and no decision is written, so the deadline is what ends this wait.
  auto pending = block_on(runtime_wait_for_tool_approval(book, "s1", id, 250));
  // The deadline is kept in whole milliseconds of the wall clock, so the wait may end up to 1 ms early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(249));
  EXPECT_EQ(pending.at("state"), json::value("pending"));
  // An id without a request gives an empty object, which a caller can tell from a request that is
  // still pending.
  EXPECT_TRUE(block_on(runtime_wait_for_tool_approval(book, "s1", "unknown", 0)).empty());

  auto binding = std::make_shared<ScrivelSessionBinding>("s1", book);
  // The captures live in the closure and not in the coroutine's frame, so the lambda is a named
  // local that outlives the spawned task. Its references to book, call and binding rely on the
  // same scope.
  auto decide = [&]() -> platform::Task<void> {
    // The pause gives the wait time to begin, so the decision arrives while it is under way.
    co_await platform::sleep_ms(50);
    auto decision = runtime_tool_approval_event("s1", "c1", call, 0, "approved", "", "k1", 2);
    // Journal first, live event second, the same order as in the approval control: the event
    // announces something that can already be read.
    co_await append_session_journal(book, "s1", "event", decision);
    binding->add_live_event(decision);
  };
  auto decided = block_on([&]() -> platform::Task<json::object> {
    platform::TaskGroup group;
    group.spawn(decide());
    auto start = std::chrono::steady_clock::now();
    // A wait of twice a hung run's bound: only a wait the decision did not end comes near it.
    auto event = co_await runtime_wait_for_tool_approval(book, "s1", id,
                                                         2 * testsupport::kLoadedMachineBoundMs, binding);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
    // The decision task is joined before the group leaves scope, so the append and the
    // announcement have both finished by then.
    co_await group.wait();
    co_return event;
  }());
  EXPECT_EQ(decided.at("state"), json::value("approved"));
}

// A decision a client reports as one of its own runtime events is kept in the journal but decides nothing:
// the wait still ends with the pending request at its deadline.
TEST(ScrivelApproval, AClientReportedDecisionDecidesNothing) {
  PendingApproval pending_approval;
  const auto& [home, book, call, request, id] = pending_approval;
  // Equal to the daemon's own approval in everything but the source, so the source is what the two
  // outcomes below depend on.
  auto forged = runtime_tool_approval_event("s1", "c1", call, 0, "approved", "", "k1", 2);
  forged["source"] = kScrivelClientEventSource;
  block_on(append_session_journal(book, "s1", "event", forged));

  // With a wait of 0 the current state comes straight back, and it is still the request.
  EXPECT_EQ(block_on(runtime_wait_for_tool_approval(book, "s1", id, 0)).at("state"), json::value("pending"));
  auto records = block_on(read_session_journal(book, "s1"));
  // The journal holds two events, the request and the reported approval, but the daemon's view of
  // them keeps just the request.
  EXPECT_EQ(journal_daemon_events(records).size(), 1U);
  EXPECT_EQ(journal_entries(records, "event").size(), 2U);
}

// Builds the checkpoint of a turn stopped at calls[tool] of the given step. The position is packed
// into one index as tool + 1000 * step, so step 1 and tool 1 give 1001; the approval id is seeded
// with that number.
json::object checkpoint_for(const json::array& calls, std::int32_t step, std::int32_t tool) {
  const auto& held = calls.at(static_cast<std::size_t>(tool));
  auto request = runtime_tool_approval_event("s1", "c1", held, tool + (1000 * step), "pending", "", "", 1);
  return runtime_continuation_event("s1", "c1", json::object{{"tool_calls", calls}}, {}, {}, {}, request,
                                    step, tool, 9);
}

TEST(ScrivelCheckpoint, EventShapeAndLookup) {
  json::array calls{obj(R"({"tool":"read","arguments":{"path":"a"}})"),
                    obj(R"({"tool":"shell","arguments":{"cmd":"rm a"}})")};
  auto checkpoint = checkpoint_for(calls, 1, 1);
  std::string id(checkpoint.at("approval_id").as_string());
  EXPECT_EQ(checkpoint.at("id"), json::value("tarnwick-s1-c1-continuation-" + id));
  // The checkpoint's approval id can be computed again from the plan: the same command, the held
  // call and index 1001 give the same result.
  EXPECT_EQ(id, runtime_tool_approval_id("c1", calls[1], 1001));
  std::vector<std::string> keys;
  for (const auto& member : checkpoint) keys.emplace_back(member.key());
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "id",         "protocol",   "contract_id", "session_id",    "command_id",   "target_command_id",
          "lane",       "kind",       "event",       "state",         "status",       "approval_id",
          "step_index", "tool_index", "plan",        "planner_steps", "tool_results", "step_results",
          "approval",   "created_at", "source"}));

  // The same call at step 0 has index 1 instead of 1001 and therefore another approval id, so the
  // lookup shows which checkpoint it chose.
  auto earlier = checkpoint_for(calls, 0, 1);
  auto other = checkpoint;
  other["command_id"] = "c2";
  // Comes last for c1 yet must be passed over, since it names no approval. The lookup therefore
  // returns the latest checkpoint of the command that has an approval id.
  auto empty_id = checkpoint;
  empty_id["approval_id"] = "";
  json::array events{earlier, checkpoint, other, empty_id};
  EXPECT_EQ(runtime_continuation_for_command(events, "c1").at("approval_id"), json::value(id));
  EXPECT_TRUE(runtime_continuation_for_command(events, "c3").empty());
}

// Starts from one valid checkpoint and spoils a single thing in each copy, so a failure points at
// one condition. The printed JSON tells which copy it was.
TEST(ScrivelCheckpoint, ActiveOnlyWhileItNamesTheHeldCall) {
  json::array calls{obj(R"({"tool":"read","arguments":{"path":"a"}})"),
                    obj(R"({"tool":"shell","arguments":{"cmd":"rm a"}})")};
  auto good = checkpoint_for(calls, 1, 1);
  EXPECT_TRUE(runtime_continuation_is_active(good));
  EXPECT_FALSE(runtime_continuation_is_active(json::object{}));

  // The arguments are part of the id's seed: with "rm b" the call no longer yields the approval id
  // that was granted for "rm a".
  auto edited = good;
  edited["plan"].as_object()["tool_calls"].as_array()[1].as_object()["arguments"] = obj(R"({"cmd":"rm b"})");
  // The plan has two calls, so 1 is the last valid index and 2 lies just past the end.
  auto beyond = good;
  beyond["tool_index"] = 2;
  auto negative = good;
  negative["step_index"] = -1;
  // Despite the variable's name, this copy has the state "done" and so no longer waits for an
  // answer.
  auto waiting = good;
  waiting["state"] = "done";
  // The approval held inside the checkpoint must target the same command as the checkpoint itself,
  // which is c1.
  auto other_target = good;
  other_target["approval"].as_object()["target_command_id"] = "c9";
  auto no_approval = good;
  no_approval.erase("approval");
  for (const auto* bad : {&edited, &beyond, &negative, &waiting, &other_target, &no_approval})
    EXPECT_FALSE(runtime_continuation_is_active(*bad)) << json::write(*bad);

  // A held call with its own approval id stays bound whatever its arguments.
  json::array own{obj(R"({"tool":"shell","approval_id":"fixed","arguments":{"cmd":"rm a"}})")};
  auto kept = checkpoint_for(own, 3, 0);
  kept["plan"].as_object()["tool_calls"].as_array()[0].as_object()["arguments"] = obj(R"({"cmd":"ls"})");
  EXPECT_TRUE(runtime_continuation_is_active(kept));
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
