// The OpenAI-compatible transport against a loopback fake provider: headers, whole and streamed replies,
// retries and the connector's bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/raw_socket.hpp"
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

TEST(OpenAiTransport, DirectRouteHeadersAndWholeReply) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(FakeReply::json(200, json::parse(kCompletion)));
    auto c = co_await h.run(make_model(model::SaaS::Qwen, s.url() + "/v1"), hello());
    EXPECT_EQ(c.choices.at(0).message.content, "hello");
    EXPECT_EQ(s.requests().size(), 1u);
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"Authorization", "Content-Type", "Connection", "User-Agent"}));
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-secret");
    EXPECT_EQ(r.header("User-Agent"), "tarnwick");
    EXPECT_EQ(r.body, json::write(hello().to_json()));
  });
}

TEST(OpenAiTransport, ReadsTheStreamLineByLineAsItArrives) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // Lines split across network writes; the second half arrives 150 ms after the first delta.
    std::string first =
        ": keep-alive\nevent: message\n\ndata: " + chunk(R"({"role":"assistant","content":"Hel"})") +
        "\n\ndata: " + chunk(R"({"content":" "})") + "\n\n";
    std::string rest = "data: " + chunk(R"({"content":"lo"},"finish_reason":"stop")") +
                       "\n\ndata: [DONE]\n\ndata: not json after done\n";
    auto reply = FakeReply::sse(support::pieces(first, 9));
    reply.events.push_back({150, rest.substr(0, 20)});
    reply.events.push_back({0, rest.substr(20)});
    s.push(reply);
    auto c = co_await h.run(make_model(model::SaaS::OpenAI, s.url()), hello(true));
    EXPECT_EQ(c.choices.at(0).message.content, "Hel lo");
    EXPECT_EQ(c.choices.at(0).finish_reason, ChatCompletionChoiceFinishReason::Stop);
  });
  ASSERT_EQ(h.deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_GE(h.delta_times[1] - h.delta_times[0], std::chrono::milliseconds(100));
}

TEST(OpenAiTransport, RetryRules) {
  struct Case {
    int status;
    std::size_t requests;
    std::vector<std::int64_t> waits;
  } cases[] = {
      {500, 6, {1000, 2000, 4000, 8000, 16000}},
      {400, 1, {}},
      {404, 1, {}},
      {429, 6, {1000, 2000, 4000, 8000, 16000}},
      {401, 1, {}},
      {403, 1, {}},
      {422, 1, {}},
      {408, 6, {1000, 2000, 4000, 8000, 16000}},
      {503, 6, {1000, 2000, 4000, 8000, 16000}},
  };
  for (const auto& c : cases) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(FakeReply::text(c.status, "  nope\n"));
      auto f = co_await h.failing(make_model(model::SaaS::OpenAI, s.url()), hello());
      EXPECT_EQ(f.code, c.status);
      EXPECT_EQ(f.body, "  nope\n");
      EXPECT_EQ(s.requests().size(), c.requests) << c.status;
    });
    EXPECT_EQ(h.waits, c.waits) << c.status;
  }
}

TEST(OpenAiTransport, RetriesUnreadableRepliesAndRecovers) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(FakeReply::text(500, "down"));
    s.push(FakeReply::text(200, "{not a completion}"));
    s.push(FakeReply::text(200, "\xff\xfe"));
    s.push(FakeReply::json(200, json::parse(kCompletion)));
    auto c = co_await h.run(make_model(model::SaaS::Kimi, s.url()), hello());
    EXPECT_EQ(c.id, "c1");
    EXPECT_EQ(s.requests().size(), 4u);
  });
}

TEST(OpenAiTransport, ExtraBodyFieldsGoLastAndOnlyToOpenAiCompatible) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(FakeReply::json(200, json::parse(kCompletion)));
    auto o = h.options();
    o.extra_body["model"] = "override";
    o.extra_body["provider"] = json::object{{"order", "x"}};
    co_await h.run(make_model(model::SaaS::KimiCoding, s.url()), hello(), o);
    const auto& body = s.requests().at(0).body;
    EXPECT_EQ(body.substr(0, 20), R"({"model":"override",)");
    EXPECT_TRUE(body.ends_with(R"("provider":{"order":"x"}})")) << body;
  });
}

TEST(OpenAiTransport, ConnectionFailuresAreRetriedAndNamed) {
  Harness h;
  // A port that was just free: nothing listens on it.
  int port = 0;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    port = s.port();
    co_return;
  });
  with_fake_server([&](FakeHttpServer&) -> Task<void> {
    auto f = co_await h.failing(make_model(model::SaaS::OpenAI, "http://127.0.0.1:" + std::to_string(port)),
                                hello());
    EXPECT_EQ(f.code, 0);
    EXPECT_NE(f.text.find("connecting to 127.0.0.1:" + std::to_string(port) + " failed"), std::string::npos)
        << f.text;
  });
  EXPECT_EQ(h.waits.size(), 5u);
}

// The platform connector's own bounds end an attempt with a connection error (retried), never with the front
// door's 408.
TEST(OpenAiTransport, ConnectorBoundsAreConnectionErrors) {
  struct Case {
    FakeReply reply;
    std::string text;
  } cases[] = {
      {FakeReply::hang(), "request to http://127.0.0.1:<port> timed out"},
      {FakeReply::sse({"data: " + chunk(R"({"content":"a"})") + "\n", "data: [DONE]\n"}, 400),
       "reading the response from http://127.0.0.1:<port> timed out after 60ms"},
  };
  for (auto& c : cases) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(c.reply);
      auto o = h.options();
      o.connector = default_connector({.connect_timeout_ms = 1000, .read_timeout_ms = 60});
      auto f = co_await h.failing(make_model(model::SaaS::OpenAI, s.url()), hello(true), o);
      auto expected = c.text.replace(c.text.find("<port>"), 6, std::to_string(s.port()));
      EXPECT_EQ(f.text, expected);
      EXPECT_EQ(s.requests().size(), 6u);
    });
  }
}

// A provider that answers 500 and says keep-alive, then refuses any further request on that connection with a
// 400, as a server does that will not take a request after a client said "Connection: close". The transports
// ask to close, so every retry goes over a new connection and the 500 is retried like one from a server that
// closes: six attempts on six connections, no 400.
TEST(OpenAiTransport, AKeptAlive500IsRetriedOnNewConnections) {
  std::atomic<int> requests{0};
  std::atomic<int> refused{0};
  testsupport::RawServer raw(testsupport::kept_alive_500_answer(requests, refused));
  struct Case {
    const char* name;
    model::SaaS kind;
    std::string base;
  } cases[] = {
      {"chat completions", model::SaaS::OpenAI, raw.url() + "/v1"},
      {"anthropic", model::SaaS::Anthropic, raw.url()},
  };
  for (const auto& c : cases) {
    Harness h;
    const int requests_before = requests;
    const int accepted_before = raw.accepted();
    platform::block_on([&]() -> Task<void> {
      auto f = co_await h.failing(make_model(c.kind, c.base), hello(c.kind == model::SaaS::Anthropic));
      EXPECT_EQ(f.code, 500) << c.name << " " << f.text;
    }());
    EXPECT_EQ(requests - requests_before, 6) << c.name;
    EXPECT_EQ(raw.accepted() - accepted_before, 6) << c.name;
    EXPECT_EQ(h.waits.size(), 5u) << c.name;
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
