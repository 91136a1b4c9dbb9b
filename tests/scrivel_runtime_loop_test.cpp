// The runtime loop against the built daemon: refusals, the root check and the options as the loop record
// reports them, and loops over commands with explicit tool calls (no model is asked), posted with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace json = platform::json;

namespace {

class ScrivelRuntimeLoop : public testsupport::ScrivelDaemon {
 protected:
  void SetUp() override { start_in_empty_book(); }
  json::value loop(const std::string& body, const std::string& status) const {
    auto answer = post("/v1/code/sessions/s1/runtime-loop?book_root=" + book(), body);
    EXPECT_EQ(status_of(answer), status) << answer;
    return body_of(answer);
  }
  void queue(const std::string& id, const std::string& calls, const std::string& kind = "prompt",
             const std::string& extra = "") const {
    auto answer = post("/v1/code/sessions/s1/commands",
                       R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                           R"(","command":")" + kind + R"(","model":"fake/m","packet":{"command_id":")" + id +
                           R"("})" + extra + R"(,"runtime_tool_calls":)" + calls + "}");
    ASSERT_EQ(status_of(answer), "202") << answer;
  }
  static std::string write_then_finish(const std::string& path) {
    return R"([{"tool":"write","arguments":{"path":")" + path +
           R"(","content":"x"}},{"tool":"finish","arguments":{"answer":"done"}}])";
  }
};

TEST_F(ScrivelRuntimeLoop, RefusalsRootCheckAndOptions) {
  auto refused = post("/v1/code/sessions/s1/runtime-loop", R"({"max_turns":2})");
  ASSERT_EQ(status_of(refused), "400") << refused;
  EXPECT_EQ(raw_body(refused),
            R"({"error":{"code":-1,"message":"Scrivel runtime loop requires book_root query )"
            R"(or JSON field","metadata":{"session_id":"s1"}}})");

  // An empty queue and a readiness budget: the loop waits, finds nothing and runs no turn.
  auto idle = post("/v1/code/sessions/s1/runtime-loop?book_root=",
                   R"({"book_root":")" + book() + R"(","live_wait_ms":300,"poll_ms":1,"max_turns":100})");
  ASSERT_EQ(status_of(idle), "200") << idle;
  auto record = body_of(idle);
  EXPECT_EQ(record.at("stopped_by"), json::value("idle"));
  EXPECT_EQ(record.at("turn_count"), json::value(0));
  EXPECT_EQ(record.at("accepted"), json::value(false));
  EXPECT_EQ(record.at("max_turns"), json::value(32));
  EXPECT_EQ(record.at("poll_ms"), json::value(25));
  EXPECT_EQ(record.at("live_wait_elapsed_ms"), json::value(300));
  EXPECT_EQ(record.at("live_wait_attempt_count"), json::value(12));
  EXPECT_EQ(record.at("consumer_id"), json::value("tarnwick-native-runtime-loop"));
  EXPECT_EQ(record.at("message"),
            json::value("Tarnwick native runtime loop found no claimable Scrivel commands."));

  // The session is bound now: another root gets the mismatch record, answered 200.
  auto other = post("/v1/code/sessions/s1/runtime-loop?book_root=/elsewhere", "not json");
  ASSERT_EQ(status_of(other), "200") << other;
  EXPECT_EQ(body_of(other).at("stopped_by"), json::value("root-mismatch"));
  EXPECT_EQ(body_of(other).at("book_root"), json::value(book()));
  EXPECT_EQ(body_of(other).at("requested_book_root"), json::value("/elsewhere"));
}

TEST_F(ScrivelRuntimeLoop, IdleQueueAndThreeCommands) {
  auto idle = loop("{}", "200");
  EXPECT_EQ(idle.at("stopped_by"), json::value("idle"));
  EXPECT_EQ(idle.at("turn_count"), json::value(1));
  EXPECT_EQ(idle.at("ran_turn_count"), json::value(0));
  EXPECT_EQ(idle.at("turns").at(0).at("ran"), json::value(false));

  for (const auto* id : {"c1", "c2", "c3"}) queue(id, write_then_finish(std::string(id) + ".txt"));
  auto three = loop(R"({"consumer_id":"loop-test"})", "202");
  EXPECT_EQ(three.at("stopped_by"), json::value("idle"));
  EXPECT_EQ(three.at("ran_turn_count"), json::value(3));
  EXPECT_EQ(three.at("turn_count"), json::value(3));
  EXPECT_EQ(three.at("accepted"), json::value(true));
  EXPECT_EQ(three.at("message"),
            json::value("Tarnwick native runtime loop completed 3 turn(s) and reached an idle queue."));
  EXPECT_EQ(three.at("turns").at(2).at("turn_receipt").at("consumer_id"), json::value("loop-test"));
  EXPECT_EQ(three.at("previous_claim_state").at("claimable_command_count"), json::value(1));
  EXPECT_EQ(three.at("claim_state").at("claim_ready"), json::value(false));
  for (const auto* file : {"c1.txt", "c2.txt", "c3.txt"})
    EXPECT_TRUE(std::filesystem::exists(book() + "/" + file));
}

TEST_F(ScrivelRuntimeLoop, StopsAtMaxTurnsFailureApprovalAndCancel) {
  queue("c1", write_then_finish("a.txt"));
  queue("c2", write_then_finish("b.txt"));
  auto limited = loop(R"({"max_turns":1})", "202");
  EXPECT_EQ(limited.at("stopped_by"), json::value("max_turns"));
  EXPECT_EQ(limited.at("ran_turn_count"), json::value(1));
  EXPECT_EQ(limited.at("message"),
            json::value("Tarnwick native runtime loop reached its max_turns limit after 1 turn(s)."));
  EXPECT_EQ(loop("{}", "202").at("ran_turn_count"), json::value(1)) << "c2 is left";

  queue("c3", R"([{"tool":"write","arguments":{"path":"../outside.txt","content":"x"}}])");
  auto failed = loop("{}", "202");
  EXPECT_EQ(failed.at("stopped_by"), json::value("failed"));
  EXPECT_EQ(failed.at("failed_turn_count"), json::value(1));
  EXPECT_EQ(failed.at("accepted"), json::value(false));

  std::filesystem::create_directories(book() + "/build");
  queue("c4", R"([{"tool":"shell","arguments":{"cmd":"rm -rf build"}}])", "prompt",
        R"(,"payload":{"approval_wait_ms":0})");
  auto held = loop("{}", "202");
  EXPECT_EQ(held.at("stopped_by"), json::value("approval"));
  EXPECT_EQ(held.at("failed_turn_count"), json::value(0));
  EXPECT_EQ(held.at("message"),
            json::value("Tarnwick native runtime loop is waiting for operator approval."));
}

TEST_F(ScrivelRuntimeLoop, CancelStopsAndTheWaitSeesALateCommand) {
  queue("k1", "[]", "cancel");
  auto cancelled = loop("{}", "202");
  EXPECT_EQ(cancelled.at("stopped_by"), json::value("cancelled"));
  EXPECT_EQ(cancelled.at("turns").at(0).at("execution").at("control"), json::value("cancel_dropped"));

  // A command posted a second into the readiness wait is run by the waiting loop. A round whose command came
  // before the wait began (the wait took no look) tells nothing of the wait: it is held again, longer.
  int hold_ms = 1000;
  for (int round = 0;; ++round, hold_ms *= 2) {
    ASSERT_LT(round, 4) << "no round's command came while its wait was on";
    const std::string id = "late" + std::to_string(round), file = id + ".txt";
    json::value waited;
    // The longest budget a request may ask for, so that only a wait the command did not end reaches it.
    std::thread client([&] { waited = loop(R"({"live_wait_ms":30000,"poll_ms":50})", "202"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    queue(id, write_then_finish(file));
    client.join();
    EXPECT_EQ(waited.at("ran_turn_count"), json::value(1)) << waited;
    EXPECT_TRUE(std::filesystem::exists(book() + "/" + file));
    if (waited.at("live_wait_attempt_count").as_int64() == 0) continue;
    EXPECT_EQ(waited.at("waits").at(0).at("ready"), json::value(true)) << waited;
    // The late command ended the wait before its budget, by the wait's own count (a wait only the budget
    // ends counts all of it).
    EXPECT_LT(waited.at("live_wait_elapsed_ms").as_int64(), 30000) << waited;
    break;
  }
}

}  // namespace
