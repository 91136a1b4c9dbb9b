#include "scrivel/runtime/loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "platform/json/value.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/daemon_fixture.hpp"
#include "scrivel/journal/journal.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

// The scripted turn is a lambda the daemon owns for the test's length; the test's own lambda coroutines are
// awaited in the statement that calls them (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
namespace {

TEST(RuntimeLoopOptions, ReadAndClamped) {
  struct Case {
    const char* body;
    std::int32_t max_turns, live_wait_ms, poll_ms;
  };
  const Case cases[] = {
      {"{}", 8, 0, 250},
      {R"({"max_turns":0,"live_wait_ms":-5,"poll_ms":1})", 1, 0, 25},
      {R"({"max_turns":100,"live_wait_ms":60000,"poll_ms":9999})", 32, 30000, 2000},
      {R"({"max_turns":2.9,"live_wait_ms":"100","poll_ms":300})", 2, 0, 300},
      {R"({"max_turns":1e10,"live_wait_ms":1e10,"poll_ms":-1e10})", 8, 0, 250},
      {"[1]", 8, 0, 250},
  };
  for (const auto& c : cases) {
    auto body = json::parse(c.body);
    EXPECT_EQ(runtime_loop_max_turns(body), c.max_turns) << c.body;
    EXPECT_EQ(runtime_loop_live_wait_ms(body), c.live_wait_ms) << c.body;
    EXPECT_EQ(runtime_loop_poll_ms(body), c.poll_ms) << c.body;
  }
}

TEST(RuntimeLoopMessage, ByStopRule) {
  struct Case {
    const char* stopped_by;
    std::int32_t ran, failed;
    const char* text;
  };
  const Case cases[] = {
      {"idle", 0, 0, "Tarnwick native runtime loop found no claimable Scrivel commands."},
      {"idle", 3, 0, "Tarnwick native runtime loop completed 3 turn(s) and reached an idle queue."},
      {"failed", 2, 1, "Tarnwick native runtime loop stopped after 1 failed turn(s)."},
      {"cancelled", 1, 0, "Tarnwick native runtime loop stopped after a cancel command."},
      {"approval", 1, 0, "Tarnwick native runtime loop is waiting for operator approval."},
      {"max_turns", 10, 0, "Tarnwick native runtime loop reached its max_turns limit after 10 turn(s)."},
      {"other", 1, 0, "Tarnwick native runtime loop reached its max_turns limit after 1 turn(s)."},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime_loop_message(c.stopped_by, c.ran, c.failed), c.text);
  EXPECT_TRUE(runtime_loop_claim_ready(json::parse(R"({"claim_ready":true})")));
  EXPECT_TRUE(runtime_loop_claim_ready(json::parse(R"({"claimed_command_count":1})")));
  EXPECT_FALSE(runtime_loop_claim_ready(json::parse(R"({"claim_ready":"yes","claimed_command_count":0})")));
}

// A daemon whose runtime turn answers scripted records in order and records the requests it was given.
class RuntimeLoop : public testkit::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (HasFatalFailure()) return;
    daemon_->runtime_loop_turn = [this](std::string, std::string,
                                        json::value request) -> platform::Task<json::object> {
      requests_.push_back(std::move(request));
      if (script_.empty()) throw platform::Failure("turn failed");
      auto next = std::move(script_.front());
      script_.pop_front();
      co_return next;
    };
  }
  json::object run(const std::string& body) {
    return block_on(runtime_loop_execute(*daemon_, "s1", book_, json::parse(body)));
  }
  void queue_command(const std::string& id) const {
    ScrivelSessionBinding binding{"s1", book_};
    json::object command{{"command", "prompt"}, {"packet", {{"command_id", id}}}};
    block_on(append_session_journal(book_, "s1", "command", command_record(command, binding, 5)));
  }
  static json::object turn(const char* text) { return json::parse(text).as_object(); }

  std::deque<json::object> script_;
  std::vector<json::value> requests_;
};

TEST_F(RuntimeLoop, StopRules) {
  constexpr const char* kReady = R"("claim_state":{"claim_ready":true})";
  constexpr const char* kIdle = R"("claim_state":{"claim_ready":false,"claimed_command_count":0})";
  struct Case {
    const char* body;
    std::vector<std::string> turns;
    const char* stopped_by;
    std::int32_t ran, failed;
    bool accepted;
  };
  auto ok = [](const char* state) { return std::string(R"({"ran":true,"accepted":true,)") + state + "}"; };
  const Case cases[] = {
      {"{}", {ok(kReady), ok(kIdle)}, "idle", 2, 0, true},
      {"{}", {R"({"ran":false})"}, "idle", 0, 0, false},
      {R"({"max_turns":1})", {ok(kReady)}, "max_turns", 1, 0, true},
      {"{}",
       {R"({"ran":true,"accepted":false,"execution":{"waiting_approval":true}})"},
       "approval",
       1,
       0,
       true},
      {"{}", {ok(kReady), R"({"ran":true,"accepted":false})"}, "failed", 2, 1, false},
      {"{}",
       {R"({"ran":true,"accepted":true,"execution":{"control":"cancel_dropped"}})"},
       "cancelled",
       1,
       0,
       true},
      {"{}",
       {R"({"ran":true,"accepted":true,"execution":{"control":"continue"},"claim_state":{"claimed_command_count":1}})",
        R"({"ran":false})"},
       "idle",
       1,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turns.front());
    script_.clear();
    for (const auto& t : c.turns) script_.push_back(turn(t.c_str()));
    auto record = run(c.body);
    EXPECT_EQ(record.at("stopped_by"), json::value(c.stopped_by));
    EXPECT_EQ(record.at("ran_turn_count"), json::value(c.ran));
    EXPECT_EQ(record.at("failed_turn_count"), json::value(c.failed));
    EXPECT_EQ(record.at("accepted"), json::value(c.accepted));
    EXPECT_EQ(record.at("turn_count"), json::value(c.turns.size()));
    EXPECT_EQ(record.at("waits").as_array().size(), c.turns.size());
    EXPECT_TRUE(script_.empty());
    EXPECT_EQ(record.at("message"), json::value(runtime_loop_message(c.stopped_by, c.ran, c.failed)));
  }
}

TEST_F(RuntimeLoop, RecordTurnRequestsAndRootMismatch) {
  script_ = {turn(R"({"ran":true,"accepted":true,"claim_state":{"claim_ready":true}})"),
             turn(R"({"ran":false})")};
  auto record = run(R"({"consumer_id":"me","max_turns":3,"poll_ms":30,"book_root":"/ignored","extra":1})");
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind",
                                            "protocol",
                                            "owner",
                                            "accepted",
                                            "session_id",
                                            "book_root",
                                            "consumer_id",
                                            "max_turns",
                                            "live_wait_ms",
                                            "poll_ms",
                                            "live_wait_attempt_count",
                                            "live_wait_elapsed_ms",
                                            "ran_turn_count",
                                            "failed_turn_count",
                                            "turn_count",
                                            "stopped_by",
                                            "message",
                                            "turns",
                                            "waits",
                                            "claim_state",
                                            "previous_claim_state"}));
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(
      json::write(requests_[1]),
      R"({"consumer_id":"me","runtime_loop":true,"loop_index":1,"max_turns":3,"live_wait_ms":0,"poll_ms":30})");
  EXPECT_EQ(record.at("waits").at(1).at("loop_index"), json::value(1));
  EXPECT_EQ(record.at("previous_claim_state").at("kind"), json::value("scrivel-runtime-claim-state"));
  EXPECT_EQ(daemon_->binding_for_session("s1")->book_root, book_);

  auto other = block_on(runtime_loop_execute(*daemon_, "s1", "/elsewhere", json::object{}));
  EXPECT_EQ(json::write(other),
            R"({"kind":"scrivel-runtime-loop","protocol":"scrivel.v1","owner":"tarnwick","accepted":false,)"
            R"("session_id":"s1","book_root":")" +
                book_ +
                R"(","requested_book_root":"/elsewhere","ran_turn_count":0,"failed_turn_count":1,)"
                R"("turn_count":0,"stopped_by":"root-mismatch","message":"Scrivel session is bound to a )"
                R"(different Pagrel root","turns":[],"waits":[]})");
  EXPECT_EQ(block_on(runtime_loop_execute(*daemon_, "s2", "", json::object{})).at("stopped_by"),
            json::value("root-mismatch"));
  EXPECT_EQ(requests_.size(), 2u);

  // A turn that raises ends the loop with its error.
  EXPECT_THROW(run("{}"), platform::Failure);
}

TEST_F(RuntimeLoop, ReadinessWaitSpendsItsBudgetOrEndsOnACommand) {
  auto record = run(R"({"live_wait_ms":1000,"poll_ms":300})");
  EXPECT_EQ(record.at("stopped_by"), json::value("idle"));
  EXPECT_EQ(record.at("turn_count"), json::value(0));
  EXPECT_EQ(record.at("live_wait_attempt_count"), json::value(4));
  EXPECT_EQ(record.at("live_wait_elapsed_ms"), json::value(1000));
  EXPECT_EQ(record.at("waits").at(0).at("ready"), json::value(false));
  EXPECT_TRUE(requests_.empty());

  // A command queued once the wait has looked and pauses is seen at the next look, and the turn runs.
  script_ = {turn(R"({"ran":true,"accepted":true})")};
  auto waited = block_on([this]() -> platform::Task<json::object> {
    platform::TaskGroup group;
    daemon_->runtime_loop_wait_pauses = [&group, book = book_, queued = false]() mutable {
      if (std::exchange(queued, true)) return;
      group.spawn([](std::string book) -> platform::Task<void> {
        ScrivelSessionBinding binding{"s1", book};
        json::object command{{"command", "prompt"}, {"packet", {{"command_id", "c1"}}}};
        co_await append_session_journal(book, "s1", "command", command_record(command, binding, 5));
      }(book));
    };
    auto out = co_await runtime_loop_execute(*daemon_, "s1", book_,
                                             json::parse(R"({"live_wait_ms":30000,"poll_ms":50})"));
    co_await group.wait();
    daemon_->runtime_loop_wait_pauses = nullptr;
    co_return out;
  }());
  EXPECT_EQ(waited.at("ran_turn_count"), json::value(1));
  EXPECT_EQ(waited.at("waits").at(0).at("ready"), json::value(true));
  // Ended by the command, not its budget (the longest a request may ask for).
  EXPECT_LT(waited.at("live_wait_elapsed_ms").as_int64(), 30000);
  EXPECT_GE(waited.at("live_wait_attempt_count").as_int64(), 1);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
