// The turns endpoint against the built daemon: a detached daemon on a free loopback port whose home lists a
// fake provider, turns posted with curl, the session journal read back. A held tool call's request is
// journaled by hand the way a runtime turn journals it. Commands the tests mean to settle by hand are queued
// through the commands endpoint, which starts no runtime service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace json = platform::json;

namespace {

// Drives a session named s1 over HTTP and checks each answer twice, in the returned JSON and in
// the journal records it leaves behind. The fixture builds request bodies that differ only in
// command id and trailing members, and can forge the approval requests that decisions refer to.
// Tests take the journal length before a step and compare only the records after it, so order
// matters: a step that may start a runtime service must come after the hand-made setup, or be
// waited out before lengths are compared.
class ScrivelTurns : public testsupport::FakeProviderDaemon {
 protected:
  // A turn with its own command id and the fake model; `extra` adds members after the packet.
  std::string turn(const std::string& id, const std::string& extra = "") const {
    // The body is joined as raw text: `extra` lands after the packet's closing brace and before
    // the outer one, so it must be empty or start with a comma, as in `,"command":"cancel"`.
    // Nothing is escaped, so `id` must hold no quotes or backslashes.
    return post("/v1/code/sessions/s1/turns", R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" +
                                                  book() + R"(","model":"fake/m","packet":{"command_id":")" +
                                                  id + R"("})" + extra + "}");
  }
  // The same command queued through the commands endpoint.
  std::string queue(const std::string& id, const std::string& extra = "") const {
    return post("/v1/code/sessions/s1/commands",
                R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                    R"(","model":"fake/m","packet":{"command_id":")" + id + R"("})" + extra + "}");
  }
  // Appends an event record the way the journal writes one.
  void append_event(const json::object& event) const {
    // Records are numbered from 1, so with four in the journal the new one gets 5. The count and
    // the append are separate steps; call this only while nothing else writes the journal, or two
    // records could share a number.
    auto sequence = static_cast<std::int64_t>(journal().size()) + 1;
    // Append mode keeps the earlier records. The stream closes when the function returns, so the
    // next `journal()` call already sees the line.
    std::ofstream out(journal_path(), std::ios::app);
    out << json::write(journal_record(sequence, "event", "event:" + std::string(event.at("id").as_string()),
                                      event.at("command_id"), event))
        << "\n";
  }
  // Builds a pending request for a shell call. The tool name, call id and arguments here are
  // looked for again in the decision answers, so changing them means changing those expectations
  // too. The id depends on the approval id, which keeps two requests of one command apart.
  static json::object request_event(const std::string& approval_id, const std::string& command_id) {
    return json::object{{"id", "tarnwick-s1-" + approval_id + "-pending-request"},
                        {"protocol", "scrivel.v1"},
                        {"approval_id", approval_id},
                        {"session_id", "s1"},
                        {"command_id", command_id},
                        {"target_command_id", command_id},
                        {"tool_call_id", "runtime-step-1-tool-0"},
                        {"tool", "shell"},
                        {"arguments", {{"cmd", "rm -rf build"}}},
                        {"lane", "approval"},
                        {"kind", "tool.approval_requested"},
                        {"state", "pending"},
                        {"created_at", 1}};
  }
};

TEST_F(ScrivelTurns, PromptIsQueuedAndAnsweredWithTheServiceDocument) {
  auto answer = turn("c1", R"(,"text":"Fix the build","runtime_tool_calls":[)"
                           R"({"tool":"finish","arguments":{"answer":"done"}}])");
  ASSERT_EQ(status_of(answer), "202") << answer;
  auto doc = body_of(answer);
  EXPECT_EQ(doc.at("kind"), json::value("scrivel-turn-accepted"));
  EXPECT_EQ(doc.at("command_id"), json::value("c1"));
  EXPECT_EQ(doc.at("queue").at("control"), json::value("prompt"));
  EXPECT_EQ(doc.at("service").at("kind"), json::value("scrivel-runtime-service"));
  EXPECT_EQ(doc.at("service").at("started"), json::value(true));
  EXPECT_EQ(doc.at("service").at("service_id"), json::value("scrivel-service-s1"));
  EXPECT_EQ(doc.at("session").at("kind"), json::value("scrivel-session-record"));
  auto lines = tail(0);
  // The service may already have appended more records, so the count is a minimum and only the
  // first three are compared. The assertion must stop the test here, since `begin() + 3` on a
  // shorter list would run past its end.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"command scrivel-command", "event command.queued_for_runtime_turn",
                                      "event runtime.service_started"}));

  // A kind spelled "Cancel" is no cancel: it goes to the runtime service like a prompt.
  auto capital = turn("c2", R"(,"command":"Cancel")");
  ASSERT_EQ(status_of(capital), "202") << capital;
  EXPECT_EQ(body_of(capital).at("service").at("kind"), json::value("scrivel-runtime-service"));
  // The length taken next is compared at the end of the test. A service still running would add
  // records in between and make the refusals look as if they had written something.
  ASSERT_TRUE(services_ended()) << testing::PrintToString(tail(0));
  auto settled = journal().size();

  struct Row {
    std::string body;
    std::string message;
  };
  // The second body does carry a session_id, but it says s2 while the URL says s1. A mismatch is
  // reported with the same message as a missing field.
  for (const auto& row : std::vector<Row>{
           {"not json", "Invalid JSON body for Scrivel turn"},
           {R"({"protocol":"scrivel.v1","session_id":"s2","book_root":"/b","packet":{"command_id":"x"}})",
            "Scrivel command is missing required fields: \"session_id\""},
       }) {
    auto refused = post("/v1/code/sessions/s1/turns", row.body);
    EXPECT_EQ(status_of(refused), "400");
    EXPECT_EQ(body_of(refused).at("error").at("message"), json::value(row.message)) << refused;
  }
  // Every other member is present here, so the 400 comes from the absent model: even a cancel,
  // which runs no model turn in these tests, has to name one.
  auto no_model =
      post("/v1/code/sessions/s1/turns", R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" +
                                             book() + R"(","command":"cancel","packet":{"command_id":"k"}})");
  EXPECT_EQ(status_of(no_model), "400");
  // None of the three refused bodies left a record, not even a queued command.
  EXPECT_EQ(journal().size(), settled);
}

TEST_F(ScrivelTurns, CancelSettlesTheClaimedCommand) {
  ASSERT_EQ(status_of(queue("c1", R"(,"text":"go")")), "202");
  // c1 is queued but not yet claimed, and the answer is idle: a waiting command does not count as
  // the active request. Only the claim below makes c1 something that can be cancelled.
  auto idle = turn("k0", R"(,"command":"cancel")");
  ASSERT_EQ(status_of(idle), "202") << idle;
  EXPECT_EQ(body_of(idle).at("service").at("status"), json::value("idle"));
  EXPECT_EQ(body_of(idle).at("service").at("control_receipt").at("message"),
            json::value("Tarnwick found no active Scrivel request to cancel."));

  // The idle cancel's own command resolved through its control receipt, so c1 is the one to claim.
  auto claim = post("/v1/code/sessions/s1/runtime-claim", R"({"book_root":")" + book() + R"("})");
  ASSERT_EQ(body_of(claim).at("claimed_commands").at(0).at("command_id"), json::value("c1")) << claim;

  auto wrong = turn("k8", R"(,"command":"cancel","payload":{"target_command_id":"c9"})");
  EXPECT_EQ(status_of(wrong), "409");
  // Comparing the written text rather than single members also catches an extra member or a
  // changed order.
  EXPECT_EQ(
      json::write(body_of(wrong)),
      R"({"error":{"code":-1,"message":"Scrivel cancellation does not target the active request",)"
      R"("metadata":{"session_id":"s1","requested_target_command_id":"c9","active_target_command_id":"c1"}}})");

  // Taken after the refused k8, so its records stay out of the comparison. The length is also the
  // zero-based index of the next record, which is how `records[before]` finds k9's command below.
  auto before = journal().size();
  auto answer = turn("k9", R"(,"command":"cancel","payload":{"target_command_id":"c1"})");
  ASSERT_EQ(status_of(answer), "202") << answer;
  auto service = body_of(answer).at("service");
  EXPECT_EQ(service.at("kind"), json::value("scrivel-cancel-control"));
  EXPECT_EQ(service.at("status"), json::value("cancelled"));
  EXPECT_EQ(service.at("target_command_id"), json::value("c1"));
  // c1 was claimed through the endpoint and no service is running it, so there is nothing to
  // interrupt.
  EXPECT_EQ(service.at("interrupted_runtime"), json::value(false));
  // The event id joins session, cancelled command and cancelling command: s1, c1, k9.
  EXPECT_EQ(service.at("cancelled_event").at("id"), json::value("tarnwick-s1-c1-cancelled-k9"));
  EXPECT_EQ(service.at("control_receipt").at("message"), json::value("Tarnwick cancelled request `c1`."));
  EXPECT_EQ(body_of(answer).at("queue").at("control"), json::value("cancel"));
  EXPECT_EQ(tail(before),
            (std::vector<std::string>{"command scrivel-command", "event command.queued_for_runtime_turn",
                                      "event runtime.turn_cancelled", "runtime-receipt runtime-cancelled",
                                      "runtime-receipt runtime-completed"}));
  auto records = journal();
  EXPECT_EQ(records[before].at("command_id"), json::value("k9"));
  // One cancel writes two receipts for different commands: the first, at offset 3, settles the
  // target c1, and the second, at offset 4, settles the cancel k9 itself.
  EXPECT_EQ(records[before + 3].at("command_id"), json::value("c1"));
  EXPECT_EQ(records[before + 4].at("command_id"), json::value("k9"));
  // c1 is resolved; the refused cancel stays queued and is the next one to claim.
  auto after = post("/v1/code/sessions/s1/runtime-claim", R"({"book_root":")" + book() + R"("})");
  EXPECT_EQ(body_of(after).at("claimed_commands").at(0).at("command_id"), json::value("k8")) << after;
}

TEST_F(ScrivelTurns, DecisionsBindToTheUndecidedRequest) {
  // c1 is the turn that asked for the approvals: queued and claimed by hand, so the runtime service that
  // the approval control starts does not run it.
  ASSERT_EQ(status_of(queue("c1", R"(,"text":"clean up")")), "202");
  auto claim = post("/v1/code/sessions/s1/runtime-claim", R"({"book_root":")" + book() + R"("})");
  ASSERT_EQ(body_of(claim).at("claimed_commands").at(0).at("command_id"), json::value("c1")) << claim;
  // Two requests under one command, so that a1 can be approved and a2 must still be open for the
  // rejection later on.
  append_event(request_event("scrivel-approval-a1", "c1"));
  append_event(request_event("scrivel-approval-a2", "c1"));

  struct Row {
    std::string extra;
    std::string status;
    std::string body;
  };
  // The rows go from no approval id, to an id no request has, to a real id with the wrong target
  // command. Only the first is a malformed request (400); the other two conflict with the
  // session's state (409).
  for (
      const auto& row : std::vector<Row>{
          {R"(,"command":"approve_tool")", "400",
           R"({"error":{"code":-1,"message":"Scrivel tool approval requires approval_id"}})"},
          {R"(,"command":"approve_tool","payload":{"approval_id":"scrivel-approval-zz"})", "409",
           R"({"error":{"code":-1,"message":"Scrivel approval does not target a pending tool call",)"
           R"("metadata":{"session_id":"s1","approval_id":"scrivel-approval-zz"}}})"},
          {R"(,"command":"approve_tool","payload":{"approval_id":"scrivel-approval-a1","target_command_id":"c7"})",
           "409",
           R"({"error":{"code":-1,"message":"Scrivel approval target does not match the pending tool call"}})"},
      }) {
    // The last two rows share the id k-409, and each is still expected to get the answer for its
    // own payload.
    auto refused = turn("k-" + row.status, row.extra);
    EXPECT_EQ(status_of(refused), row.status) << row.extra;
    EXPECT_EQ(json::write(body_of(refused)), row.body);
  }

  auto before = journal().size();
  auto approve = turn("k1", R"(,"command":"approve_tool","payload":{"approval_id":"scrivel-approval-a1"})");
  ASSERT_EQ(status_of(approve), "202") << approve;
  auto doc = body_of(approve);
  // An approval queues as a prompt, unlike a cancel, whose queue entry says cancel.
  EXPECT_EQ(doc.at("queue").at("control"), json::value("prompt"));
  const auto& service = doc.at("service");
  EXPECT_EQ(service.at("kind"), json::value("scrivel-tool-approval-control"));
  EXPECT_EQ(service.at("state"), json::value("approved"));
  EXPECT_EQ(service.at("target_command_id"), json::value("c1"));
  EXPECT_EQ(service.at("decision_event").at("id"),
            json::value("tarnwick-s1-scrivel-approval-a1-approved-k1"));
  // The k1 payload carries only the approval id, so the call id and the arguments can only have
  // come from the journaled request.
  EXPECT_EQ(service.at("decision_event").at("tool_call_id"), json::value("runtime-step-1-tool-0"));
  EXPECT_EQ(service.at("decision_event").at("arguments").at("cmd"), json::value("rm -rf build"));
  EXPECT_EQ(service.at("control_receipt").at("message"),
            json::value("Tarnwick recorded `approved` for approval `scrivel-approval-a1`."));
  // Two levels are nested here: the outer service is the approval control, and its own `service`
  // member is the runtime service started to carry on.
  EXPECT_EQ(service.at("service").at("kind"), json::value("scrivel-runtime-service"));
  EXPECT_EQ(doc.at("session").at("kind"), json::value("scrivel-session-record"));
  EXPECT_EQ(service.at("service").at("started"), json::value(true));
  auto lines = tail(before);
  // A minimum again, because the started service keeps writing. The first five show that the
  // decision and its receipt are journaled before the service starts.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"command scrivel-command", "event command.queued_for_runtime_turn",
                                      "event tool.approval_approved", "runtime-receipt runtime-completed",
                                      "event runtime.service_started"}));
  // The service now works the refused decisions still queued; what follows does not depend on it.

  // A second decision for the decided request is refused and writes no decision.
  auto again = turn("k2", R"(,"command":"reject_tool","payload":{"approval_id":"scrivel-approval-a1"})");
  EXPECT_EQ(status_of(again), "409");
  EXPECT_EQ(body_of(again).at("error").at("message"),
            json::value("Scrivel approval does not target a pending tool call"));

  // Deciding a1 left a2 pending, though both belong to c1: requests are matched by approval id,
  // not by command.
  auto reject = turn("k3", R"(,"command":"reject_tool","payload":{"approval_id":"scrivel-approval-a2"})");
  ASSERT_EQ(status_of(reject), "202") << reject;
  EXPECT_EQ(body_of(reject).at("service").at("decision_event").at("detail"),
            json::value("Operator rejected `shell`. Tarnwick will not execute it."));
  // Counts over the whole journal: k1 and k3 give one each, while the three refused rows and k2
  // add none.
  std::size_t decisions = 0;
  for (const auto& record : journal())
    if (record.at("payload").as_object().contains("control_kind")) ++decisions;
  EXPECT_EQ(decisions, 2u);
}

}  // namespace
