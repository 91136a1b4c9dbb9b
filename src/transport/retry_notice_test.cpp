// The notice a model call gives before each retry: its words for each kind of failure, and when a call
// against a loopback fake provider gives it.
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "transport/transport_common.hpp"
#include "transport/transport_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
namespace {

using namespace transport::harness;

TEST(RetryNotice, NamesTheServerTheFailureAndTheNextAttempt) {
  struct Case {
    std::string url;
    std::exception_ptr failure;
    std::int64_t wait_ms;
    int next;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:34014/v1",
       std::make_exception_ptr(
           platform::http::ClientError("connecting to 127.0.0.1:34014 failed: Connection refused")),
       1000, 2, "the model server 127.0.0.1:34014 refused the connection; trying again in 1 s (2 of 6)"},
      {"https://api.example.com/v1", std::make_exception_ptr(HttpError(503, "busy")), 16000, 6,
       "the model server api.example.com answered HTTP 503; trying again in 16 s (6 of 6)"},
      // The user information of a URL (it may hold a password) is never shown.
      {"http://user:secret@10.0.0.1:8080/v1", std::make_exception_ptr(HttpError(429, "")), 2000, 3,
       "the model server 10.0.0.1:8080 answered HTTP 429; trying again in 2 s (3 of 6)"},
      {"http://h:1", std::make_exception_ptr(platform::TimeoutError()), 4000, 4,
       "the model server h:1 did not answer in time; trying again in 4 s (4 of 6)"},
      {"http://h:1",
       std::make_exception_ptr(
           platform::http::ClientError("reading the response from h:1 failed: end of stream")),
       1000, 2, "the model server h:1 dropped the connection; trying again in 1 s (2 of 6)"},
      {"http://h:1", std::make_exception_ptr(platform::Failure("odd")), 500, 2,
       "the model server h:1 failed: Failure(odd); trying again in 500 ms (2 of 6)"},
  };
  for (const auto& c : cases) {
    RetryNotice n = retry_notice(c.url, c.failure, c.wait_ms, c.next, 6);
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.next_attempt, c.next);
    EXPECT_EQ(n.attempts, 6);
    EXPECT_EQ(n.wait_ms, c.wait_ms);
  }
}

// A call is told of every retry, before its wait; a failure no retry mends, or a first answer that
// succeeds, tells nothing.
TEST(RetryNotice, GivenBeforeEachWaitOfACall) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::vector<std::string> notices;
  };
  const std::string more = "; trying again in ";
  Case cases[] = {
      {"answered at once", {FakeReply::json(200, json::parse(kCompletion))}, {}},
      {"a wrong key", {FakeReply::text(401, "no")}, {}},
      {"busy, then answered",
       {FakeReply::text(503, "busy"), FakeReply::text(500, "down"),
        FakeReply::json(200, json::parse(kCompletion))},
       {"answered HTTP 503" + more + "1 s (2 of 6)", "answered HTTP 500" + more + "2 s (3 of 6)"}},
  };
  for (auto& c : cases) {
    Harness h;
    std::vector<std::string> notices;
    std::vector<std::size_t> waits_before;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      for (auto& r : c.replies) s.push(std::move(r));
      auto o = h.options();
      o.on_retry = [&](const RetryNotice& n) -> Task<void> {
        EXPECT_EQ(n.server, "127.0.0.1:" + std::to_string(s.port()));
        notices.push_back(n.text.substr(n.text.find(n.server) + n.server.size() + 1));
        waits_before.push_back(h.waits.size());
        co_return;
      };
      (void)co_await h.failing(make_model(model::SaaS::OpenAI, s.url() + "/v1"), hello(), o);
    });
    EXPECT_EQ(notices, c.notices) << c.name;
    // Each notice comes before the wait it announces.
    for (std::size_t i = 0; i < waits_before.size(); ++i) EXPECT_EQ(waits_before[i], i) << c.name;
  }

  // A server that refuses every connection: a notice before each of the five waits, then the failure.
  Harness h;
  std::vector<RetryNotice> notices;
  platform::block_on([&]() -> Task<void> {
    auto o = h.options();
    o.on_retry = [&](const RetryNotice& n) -> Task<void> {
      notices.push_back(n);
      co_return;
    };
    auto f = co_await h.failing(make_model(model::SaaS::OpenAI, "http://127.0.0.1:9/v1"), hello(), o);
    EXPECT_NE(f.text.find("Connection refused"), std::string::npos) << f.text;
  }());
  ASSERT_EQ(notices.size(), 5u);
  for (std::size_t i = 0; i < notices.size(); ++i) {
    EXPECT_EQ(notices[i].failure, "refused the connection");
    EXPECT_EQ(notices[i].next_attempt, static_cast<int>(i) + 2);
    EXPECT_EQ(notices[i].wait_ms, h.waits[i]);
  }
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
