// A held tool call end to end inside one daemon: the turn's side journals the approval request and the
// checkpoint and waits; the tool-approval control decides; the wait ends with the decision and the call
// runs (approved) or is recorded as rejected.
#include "scrivel/runtime/turn_submit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "scrivel/http/daemon.hpp"
#include "scrivel/intake/approval.hpp"
#include "scrivel/journal/checkpoint.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/proofs/receipts.hpp"
#include "scrivel/tools/dispatch.hpp"
#include "scrivel/tools/tool_execution.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

class ScrivelHeldCall : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = block_on(Daemon::create("/proc/self/exe", 0, home.path(), home.path(), home.path()));
    ASSERT_TRUE(daemon);
    std::filesystem::create_directories(book);
    testsupport::write_file(book + "/doomed.txt", "x");
    daemon->binding_for_session("s1")->book_root = book;
    // The decisions here are made without a runtime service picking the queue up.
    daemon->runtime_service_start = nullptr;
  }

  // Journals the request and checkpoint of the held call, then waits for the decision while the control
  // records `command`; returns the event the wait ended with.
  json::object hold_and_decide(const std::string& command, const std::string& control_id) {
    auto request = runtime_tool_approval_event("s1", "c1", call, 0, "pending", "", "", 1);
    approval_id = std::string(request.at("approval_id").as_string());
    auto checkpoint = runtime_continuation_event("s1", "c1", json::object{{"tool_calls", json::array{call}}},
                                                 {}, {}, {}, request, 0, 0, 1);
    block_on(append_session_journal(book, "s1", "event", request));
    block_on(append_session_journal(book, "s1", "event", checkpoint));
    json::object body{{"command", command},
                      {"book_root", book},
                      {"payload", {{"approval_id", approval_id}}},
                      {"packet", {{"command_id", control_id}}}};
    auto binding = daemon->binding_for_session("s1");
    auto decide = [&]() -> platform::Task<void> {
      co_await platform::sleep_ms(20);
      control = co_await submit_tool_approval_control(*daemon, nullptr, "s1", book, body);
    };
    return block_on([&]() -> platform::Task<json::object> {
      platform::TaskGroup group;
      group.spawn(decide());
      // A wait of twice a hung run's bound: only a wait the decision did not end comes near it.
      auto event = co_await runtime_wait_for_tool_approval(book, "s1", approval_id,
                                                           2 * testsupport::kLoadedMachineBoundMs, binding);
      co_await group.wait();
      co_return event;
    }());
  }

  testsupport::TempDir home;
  std::string book = home.path() + "/books/b1";
  std::unique_ptr<Daemon> daemon;
  json::object call = json::parse(R"({"tool":"shell","arguments":{"cmd":"rm -f doomed.txt"}})").as_object();
  std::string approval_id;
  json::object control;
};

TEST_F(ScrivelHeldCall, ApprovalResumesTheCall) {
  ASSERT_TRUE(runtime_tool_requires_approval(call));
  auto started = std::chrono::steady_clock::now();
  auto decision = hold_and_decide("approve_tool", "k1");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
  EXPECT_EQ(decision.at("state"), json::value("approved"));
  EXPECT_EQ(control.at("decision_event").at("id"), decision.at("id"));
  EXPECT_EQ(control.at("service").at("started"), json::value(false));

  auto events = journal_entries(block_on(read_session_journal(book, "s1")), "event");
  auto checkpoint = runtime_continuation_for_command(events, "c1");
  ASSERT_TRUE(runtime_continuation_is_active(checkpoint));
  const auto& held = checkpoint.at("plan").at("tool_calls").at(0);
  json::object body{{"protocol", "scrivel.v1"},
                    {"session_id", "s1"},
                    {"command_id", "c1"},
                    {"tool", held.at("tool")},
                    {"arguments", held.at("arguments")}};
  auto execution = block_on(execute_tool_call("s1", book, body, 2));
  EXPECT_EQ(execution.at("accepted"), json::value(true)) << json::write(execution);
  EXPECT_FALSE(std::filesystem::exists(book + "/doomed.txt"));

  // The same request cannot be decided again.
  json::object again{{"command", "reject_tool"}, {"payload", {{"approval_id", approval_id}}}};
  EXPECT_THROW(block_on(submit_tool_approval_control(*daemon, nullptr, "s1", book, again)), HttpError);
}

TEST_F(ScrivelHeldCall, RejectionRecordsTheCallWithoutRunningIt) {
  auto decision = hold_and_decide("reject_tool", "k2");
  EXPECT_EQ(decision.at("state"), json::value("rejected"));
  auto record = runtime_rejected_tool_execution("s1", book, "c1", call, decision);
  EXPECT_EQ(record.at("executed"), json::value(false));
  EXPECT_EQ(record.at("approval_state"), json::value("rejected"));
  EXPECT_TRUE(std::filesystem::exists(book + "/doomed.txt"));
  auto records = block_on(read_session_journal(book, "s1"));
  EXPECT_EQ(journal_entries(records, "runtime-receipt").at(0).at("command_id"), json::value("k2"));
}

// A running service is interrupted through the daemon's hook before the claimed command is cancelled.
TEST_F(ScrivelHeldCall, CancelInterruptsTheRunningService) {
  auto binding = daemon->binding_for_session("s1");
  json::object prompt{{"command", "prompt"}, {"packet", {{"command_id", "c1"}}}};
  block_on(append_session_journal(book, "s1", "command", command_record(prompt, *binding, 5)));
  auto claims = block_on(daemon->runtime_claim_state_payload("s1", book));
  auto receipts = runtime_claim_receipts("s1", book, claims, json::object{}, 6);
  ASSERT_EQ(receipts.size(), 1u);
  block_on(append_session_journal(book, "s1", "runtime-receipt", receipts[0].as_object()));

  std::vector<std::string> interrupted;
  daemon->runtime_service_interrupt = [&](std::string session_id) -> platform::Task<void> {
    interrupted.push_back(session_id);
    binding->runtime_service_running = false;
    co_return;
  };
  binding->runtime_service_running = true;
  binding->active_command_id = "c1";
  json::object body{{"command", "cancel"}, {"book_root", book}, {"packet", {{"command_id", "k9"}}}};
  auto answer = block_on(submit_cancel_control(*daemon, "s1", book, body));
  EXPECT_EQ(interrupted, std::vector<std::string>{"s1"});
  EXPECT_EQ(answer.at("interrupted_runtime"), json::value(true));
  EXPECT_EQ(answer.at("status"), json::value("cancelled"));
  EXPECT_TRUE(binding->active_command_id.empty());
  auto after = block_on(daemon->runtime_claim_state_payload("s1", book));
  EXPECT_TRUE(after.at("claimed_commands").as_array().empty());
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
