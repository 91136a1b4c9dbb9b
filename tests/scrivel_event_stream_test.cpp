// The durable event stream against the built daemon: JSON lines and server-sent events read with curl,
// resumed with `since`, and long polls that end with a post made while they wait or after their budget.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"
#include "support/sse_client.hpp"

namespace json = platform::json;

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

class ScrivelEventStream : public testsupport::ScrivelDaemon {
 protected:
  void SetUp() override { start_in_empty_book(); }
  std::string stream(const std::string& query, std::vector<std::string> extra = {}) const {
    extra.push_back(base() + "/v1/code/sessions/s1/stream?" + query);
    return curl(extra);
  }
  void post_events(const std::string& body) const {
    auto answer = post("/v1/code/sessions/s1/runtime-events?book_root=" + book(), body);
    ASSERT_EQ(status_of(answer), "202") << answer;
  }
  static std::vector<json::value> lines(const std::string& text) {
    std::vector<json::value> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

TEST_F(ScrivelEventStream, RefusesWithoutABookRootOrBinding) {
  for (const auto* query : {"", "book_root="}) {
    auto answer = stream(query);
    ASSERT_EQ(status_of(answer), "400") << answer;
    EXPECT_EQ(raw_body(answer),
              R"({"error":{"code":-1,"message":"Scrivel stream requires book_root query or an )"
              R"(existing Scrivel session","metadata":{"session_id":"s1"}}})");
  }
}

TEST_F(ScrivelEventStream, JsonLinesSinceAndServerSentEvents) {
  // No journal yet: a meta and a done record with zero counts.
  auto none = lines(raw_body(stream("book_root=" + book())));
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].at("event_count"), json::value(0));
  EXPECT_EQ(none[1].at("next_since"), json::value(0));

  post_events(R"([{"kind":"tool.started"},{"kind":"tool.finished"},{"kind":"review.accepted"}])");
  // The binding holds the root now; the answer lists all three, then resumes after the first.
  auto all = stream("", {"-D", "-"});
  ASSERT_EQ(status_of(all), "200") << all;
  EXPECT_NE(all.find("Content-Type: application/x-ndjson"), std::string::npos) << all;
  auto body = raw_body(all).substr(raw_body(all).find("\r\n\r\n") + 4);
  auto records = lines(body);
  ASSERT_EQ(records.size(), 5u) << body;
  EXPECT_EQ(records[0].at("type"), json::value("meta"));
  EXPECT_EQ(records[1].at("event_kind"), json::value("tool.started"));
  EXPECT_EQ(records[3].at("event_lane"), json::value("review"));
  EXPECT_EQ(records[4].at("type"), json::value("done"));
  EXPECT_EQ(records[4].at("next_since"), json::value(3));

  auto resumed = lines(raw_body(stream("since=1&format=SSE&wait_ms=-5&poll_ms=9999")));
  ASSERT_EQ(resumed.size(), 4u) << "upper-case SSE gives JSON lines";
  EXPECT_EQ(resumed[0].at("emitted_count"), json::value(2));
  EXPECT_EQ(resumed[0].at("wait_ms"), json::value(0));
  EXPECT_EQ(resumed[0].at("poll_ms"), json::value(2000));
  EXPECT_EQ(resumed[1].at("sequence"), json::value(2));
  auto clamped = lines(raw_body(stream("since=abc&wait_ms=45000&poll_ms=1")));
  EXPECT_EQ(clamped[0].at("since"), json::value(0));
  EXPECT_EQ(clamped[0].at("wait_ms"), json::value(30000));
  EXPECT_EQ(clamped.back().at("poll_ms"), json::value(25));
  EXPECT_EQ(clamped[0].at("wait_attempt_count"), json::value(0)) << "events were there: no wait";

  // Server-sent events stay open after the first answer: what came within two seconds.
  auto sse = stream("format=sse&since=2", {"-D", "-", "-N", "--max-time", "2"});
  ASSERT_EQ(status_of(sse), "200") << sse;
  EXPECT_NE(sse.find("Content-Type: text/event-stream\r\n"), std::string::npos) << sse;
  EXPECT_NE(sse.find("Cache-Control: no-cache\r\n"), std::string::npos) << sse;
  auto blocks = raw_body(sse).substr(raw_body(sse).find("\r\n\r\n") + 4);
  EXPECT_TRUE(blocks.starts_with("event: meta\ndata: {\"type\":\"meta\"")) << blocks;
  EXPECT_NE(blocks.find("}\nid: 2\n\nevent: event\ndata: {\"type\":\"event\""), std::string::npos) << blocks;
  EXPECT_TRUE(blocks.ends_with("\"source\":\"tarnwick-durable-scrivel-events\"}\nid: 3\n\n")) << blocks;
}

// A client that follows the event-stream rules (as a browser's EventSource): the stream stays open across
// polls, so an event posted later arrives on it; after a lost link it asks again at the same URL with the id
// of the last block it received, and every event reaches it once across both connections.
TEST_F(ScrivelEventStream, ServerSentEventsStayOpenAndResumeAfterTheLastEventId) {
  post_events(R"([{"kind":"one"},{"kind":"two"}])");
  std::vector<std::string> kinds;
  std::vector<std::string> ids;
  std::vector<std::string> types;
  testsupport::SseClient client(base() + "/v1/code/sessions/s1/stream?book_root=" + book() +
                                "&format=sse&since=0&poll_ms=25");
  auto take = [&](int count) -> platform::Task<void> {
    for (int i = 0; i < count; ++i) {
      auto e = co_await client.next_within(10000);
      if (!e) co_return;  // the stream ended or an event never came: the lists below tell which
      types.push_back(e->type);
      if (e->type != "event") continue;
      kinds.emplace_back(json::parse(e->data).at("event_kind").as_string());
      ids.push_back(e->last_event_id);
    }
  };
  platform::block_on([&]() -> platform::Task<void> {
    EXPECT_EQ(co_await client.connect(), 200);
    co_await take(4);  // meta, one, two, done
    co_await platform::run_blocking([&] { post_events(R"({"kind":"three"})"); });
    co_await take(3);  // meta, three, done: on the same connection
    client.drop();
    co_await platform::run_blocking([&] { post_events(R"([{"kind":"four"},{"kind":"five"}])"); });
    EXPECT_EQ(co_await client.connect(), 200);
    co_await take(4);  // meta, four, five, done
    client.drop();
  }());
  EXPECT_EQ(kinds, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(client.sent_ids(), (std::vector<std::string>{"", "3"}));
  EXPECT_EQ(types.size(), 11u);
}

TEST_F(ScrivelEventStream, LongPollEndsWithAPostOrAfterItsBudget) {
  post_events(R"({"kind":"first"})");
  using Clock = std::chrono::steady_clock;
  // The post ends the wait, told by the answer and the wait's own counts: the answer holds the posted
  // event, its wait took at least one nap (it had begun before the post) and its elapsed count stayed below
  // the budget (a wait only the budget ends counts all of it). A round whose post came before the wait
  // began, or landed only after the wait's budget (the answer came back first, without it), tells nothing
  // of the wait: it is held again, longer. An answer without the event that came after the post is the fault.
  int hold_ms = 1000, since = 1;  // the events the journal holds before the round's post
  for (int round = 0;; ++round, ++since, hold_ms *= 2) {
    ASSERT_LT(round, 4) << "no round's post came while its wait was on";
    const std::string kind = "second-" + std::to_string(round);
    std::atomic<bool> posted{false};
    bool answered_after_the_post = false;
    std::string waited;
    std::thread client([&] {
      // The longest budget a request may ask for, so that only a wait the post did not end reaches it.
      waited = stream("book_root=" + book() + "&since=" + std::to_string(since) + "&wait_ms=30000&poll_ms=50",
                      {"--max-time", std::to_string(30 + testsupport::kLoadedMachineBoundMs / 1000)});
      answered_after_the_post = posted.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    post_events(R"({"kind":")" + kind + R"("})");
    posted = true;
    client.join();
    ASSERT_EQ(status_of(waited), "200") << waited;
    auto records = lines(raw_body(waited));
    ASSERT_GE(records.size(), 2u) << waited;
    const bool holds_it = records.size() == 3 && records[1].at("event_kind") == json::value(kind);
    if (!holds_it) {
      ASSERT_FALSE(answered_after_the_post) << "the post did not end the wait: " << waited;
      continue;  // the post landed after the wait's budget
    }
    if (records[0].at("wait_attempt_count").as_int64() == 0) continue;  // it came before the wait began
    EXPECT_LT(records[0].at("wait_elapsed_ms").as_int64(), records[0].at("wait_ms").as_int64())
        << "the wait ran its whole budget although the post came: " << waited;
    ++since;
    break;
  }

  const auto started = Clock::now();
  auto empty =
      lines(raw_body(stream("since=" + std::to_string(since) + "&wait_ms=600&poll_ms=200",
                            {"--max-time", std::to_string(testsupport::kLoadedMachineBoundMs / 1000)})));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].at("wait_attempt_count"), json::value(3));
  EXPECT_EQ(empty[0].at("wait_elapsed_ms"), json::value(600));
  EXPECT_EQ(empty[1].at("emitted_count"), json::value(0));
  EXPECT_GE(took, 600);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
