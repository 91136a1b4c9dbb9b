// The runtime service against the built daemon: started with curl, refused a second time while it runs,
// read back from the journal, and stopped by the cancel control.
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace json = platform::json;

namespace {

class ScrivelRuntimeService : public testsupport::ScrivelDaemon {
 protected:
  void SetUp() override { start_in_empty_book(); }
  std::string start(const std::string& body) const {
    return post("/v1/code/sessions/s1/runtime-service?book_root=" + book(), body);
  }
  // The query is appended as it stands after book_root, so it must begin with an ampersand, as
  // "&service_id=again" does.
  json::value state(const std::string& query = "") const {
    auto answer = curl({base() + "/v1/code/sessions/s1/runtime-service?book_root=" + book() + query});
    EXPECT_EQ(status_of(answer), "200") << answer;
    return body_of(answer);
  }
  // Polls the state until it is no longer "running" (at most a hung run's bound).
  json::value settled() const {
    // At the deadline the last state is returned even if still running, so a hung service fails
    // the caller's status check instead of blocking the suite.
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    auto now = state();
    while (now.at("running").as_bool() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      now = state();
    }
    return now;
  }
};

TEST_F(ScrivelRuntimeService, StartsOnceAndFinishesOnAnIdleQueue) {
  // With no root and a body that is not JSON, the answer names the missing root. The idle state
  // below shows that the refused request started nothing.
  auto refused = post("/v1/code/sessions/s1/runtime-service", "not json");
  ASSERT_EQ(status_of(refused), "400") << refused;
  EXPECT_EQ(body_of(refused).at("error").at("message"),
            json::value("Scrivel runtime service requires book_root query or JSON field"));
  EXPECT_EQ(state().at("status"), json::value("idle"));

  // The queue is empty, so this 1500 ms wait is what keeps the service alive while the second
  // start and the state read below look at it. When it runs out, the service ends as idle.
  auto first = start(R"({"live_wait_ms":1500,"poll_ms":50})");
  ASSERT_EQ(status_of(first), "202") << first;
  auto doc = body_of(first);
  EXPECT_EQ(doc.at("status"), json::value("started"));
  EXPECT_EQ(doc.at("started_event").at("kind"), json::value("runtime.service_started"));
  EXPECT_EQ(doc.at("loop_options").at("live_wait_ms"), json::value(1500));

  // A second start is answered 202 as well; what tells it apart is status running, started false
  // and a null started_event. The id it asks for is not taken over: the state still names
  // scrivel-service-s1.
  auto second = start(R"({"service_id":"again"})");
  ASSERT_EQ(status_of(second), "202") << second;
  EXPECT_EQ(body_of(second).at("status"), json::value("running"));
  EXPECT_EQ(body_of(second).at("started"), json::value(false));
  EXPECT_EQ(body_of(second).at("started_event"), nullptr);
  auto running = state();
  EXPECT_EQ(running.at("status"), json::value("running"));
  EXPECT_EQ(running.at("service_id"), json::value("scrivel-service-s1"));

  auto done = settled();
  EXPECT_EQ(done.at("status"), json::value("done"));
  EXPECT_EQ(done.at("latest_event").at("kind"), json::value("runtime.service_finished"));
  EXPECT_EQ(done.at("latest_event").at("stopped_by"), json::value("idle"));
  EXPECT_EQ(done.at("latest_event").at("detail"),
            json::value("Tarnwick native runtime loop found no claimable Scrivel commands."));
  // Exactly two events, so the second start left nothing in the journal.
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"runtime.service_started", "runtime.service_finished"}));
  // State is looked up by service id, and no service called again was ever started.
  EXPECT_EQ(state("&service_id=again").at("status"), json::value("idle"));
  // A client's runtime event of a service kind is journaled but changes no service state.
  auto forged = post("/v1/code/sessions/s1/runtime-events?book_root=" + book(),
                     R"({"kind":"runtime.service_started","service_id":"scrivel-service-s1"})");
  ASSERT_EQ(status_of(forged), "202") << forged;
  // If the client's event counted, the latest event would be a start and the status would be
  // running again. The count also stays at 2, although the journal now holds a third event of a
  // service kind.
  EXPECT_EQ(state().at("status"), json::value("done"));
  EXPECT_EQ(state().at("event_count"), json::value(2));

  // s1 is bound to book() by now, so a start that names another root is a conflict.
  auto conflict = post("/v1/code/sessions/s1/runtime-service?book_root=/elsewhere", "{}");
  EXPECT_EQ(status_of(conflict), "409") << conflict;
}

TEST_F(ScrivelRuntimeService, ACommandPostedAsATurnIsRunToTheEnd) {
  // One request both queues c1 and starts the service, whose record comes back under service. The
  // tool calls are explicit, so the turn needs no planning by a model.
  auto answer = post("/v1/code/sessions/s1/turns",
                     R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
                         R"(","model":"fake/m","packet":{"command_id":"c1"},"runtime_tool_calls":[)"
                         R"({"tool":"write","arguments":{"path":"a.txt","content":"x"}},)"
                         R"({"tool":"finish","arguments":{"answer":"done"}}]})");
  ASSERT_EQ(status_of(answer), "202") << answer;
  auto service = body_of(answer).at("service");
  EXPECT_EQ(service.at("status"), json::value("started"));
  EXPECT_EQ(service.at("started_event").at("kind"), json::value("runtime.service_started"));

  auto done = settled();
  EXPECT_EQ(done.at("status"), json::value("done"));
  EXPECT_EQ(done.at("latest_event").at("kind"), json::value("runtime.service_finished"));
  // The service runs c1, finds the queue empty and stops as idle, which gives one turn run and
  // none failed.
  EXPECT_EQ(done.at("latest_event").at("ran_turn_count"), json::value(1));
  EXPECT_EQ(done.at("latest_event").at("failed_turn_count"), json::value(0));
  EXPECT_EQ(done.at("latest_event").at("stopped_by"), json::value("idle"));
  EXPECT_EQ(testsupport::read_file(book() + "/a.txt"), "x");
  // The command's claim and its receipt lie between the service's start and its end.
  auto records = journal();
  // Keeps only c1's receipts and the service events, in journal order. Tool and turn events are
  // dropped, so this check does not depend on how many of them a turn writes.
  std::vector<std::string> order;
  for (const auto& record : records) {
    const auto& payload = record.at("payload");
    if (record.at("record_kind") == "runtime-receipt" && record.at("command_id") == "c1")
      order.push_back("receipt " + std::string(payload.at("status").as_string()));
    else if (record.at("record_kind") == "event" &&
             std::string_view(payload.at("kind").as_string()).starts_with("runtime.service_"))
      order.emplace_back(payload.at("kind").as_string());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"runtime.service_started", "receipt runtime-claimed",
                                             "receipt runtime-completed", "runtime.service_finished"}));
}

TEST_F(ScrivelRuntimeService, TheCancelControlStopsIt) {
  // A service waiting for work is cancelled by the cancel control and journals no end of its own.
  auto waiting =
      post("/v1/code/sessions/s2/runtime-service?book_root=" + book(), R"({"live_wait_ms":30000})");
  ASSERT_EQ(status_of(waiting), "202") << waiting;
  // The cancel is itself a command, k1, posted to the same turns route that queues prompts.
  auto cancel = post("/v1/code/sessions/s2/turns",
                     R"({"protocol":"scrivel.v1","session_id":"s2","book_root":")" + book() +
                         R"(","model":"fake/m","command":"cancel","packet":{"command_id":"k1"}})");
  ASSERT_EQ(status_of(cancel), "202") << cancel;
  // The cancel found the service still waiting for work and ended it: a service whose wait had ended on its
  // own would be no runtime to interrupt, and would journal its end.
  EXPECT_EQ(body_of(cancel).at("service").at("interrupted_runtime"), json::value(true)) << cancel;
  auto s2 = event_kinds("s2");
  // Only the start is in the journal, with no end to match it, which is why the state read from
  // the journal still says running below.
  EXPECT_EQ(std::count(s2.begin(), s2.end(), "runtime.service_finished"), 0);
  auto journaled = body_of(curl({base() + "/v1/code/sessions/s2/runtime-service?book_root=" + book()}));
  EXPECT_EQ(journaled.at("status"), json::value("running")) << "the journal keeps the started event";
  // The new start is accepted although the journal says running, so what blocks a second start is
  // a live service and not the journal's last event. A wait of 0 keeps this one from lingering for
  // work.
  auto again = post("/v1/code/sessions/s2/runtime-service?book_root=" + book(), R"({"live_wait_ms":0})");
  EXPECT_EQ(body_of(again).at("status"), json::value("started")) << again;
}

}  // namespace
