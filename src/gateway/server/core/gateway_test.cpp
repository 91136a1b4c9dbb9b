// A gateway built and started in this process on a free loopback port: the agent-event stream, webhook
// passthrough to a registered extension, the tick loop's expiry pass and shutdown.
#include "gateway/server/core/gateway.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "channel/testing.hpp"
#include "gateway/client/client.hpp"
#include "internal/httpx/event_stream.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/sse_client.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace gateway::server;
namespace json = platform::json;
namespace fs = std::filesystem;
using platform::Task;

using testsupport::TempDir;

// An extension that records the webhook requests it gets and answers a fixed reply.
class FakeExtension final : public channel::testing::QuietChannel<channel::ChannelExtension> {
 public:
  FakeExtension(std::string id, std::string path) : QuietChannel(std::move(id)), path_(std::move(path)) {}
  std::vector<channel::ExtensionRequest> requests;
  channel::ExtensionResponse reply = channel::ExtensionResponse::text("success");
  bool fail = false;
  int registrations = 0;

  std::string webhook_path() const override { return path_; }
  Task<channel::ExtensionResponse> handle_webhook(channel::ExtensionRequest request) override {
    requests.push_back(std::move(request));
    if (fail) throw std::runtime_error("extension exploded with secret detail");
    co_return reply;
  }
  bool supports_websocket() const override { return false; }
  void handle_websocket(channel::WebSocketConnection) override {}
  std::vector<std::string> allowed_methods() const override { return {"POST"}; }
  channel::ChannelDockConfig dock_config() const override { return {}; }
  void on_register(channel::ExtensionContext context) override {
    ++registrations;
    base_url = context.base_url;
  }
  void on_unregister() override {}
  std::string base_url;

 private:
  std::string path_;
};

// Builds a gateway under a temporary home, runs `body` while it serves, then shuts it down through its
// route and checks that start returned.
void with_gateway(GatewayOptions options, const std::function<Task<void>(Gateway&)>& body) {
  TempDir home;
  options.port = 0;
  options.home = home.path();
  options.cwd = home.path();
  options.logger = internal::pino::Logger();
  platform::block_on([](GatewayOptions o, const std::function<Task<void>(Gateway&)>& run) -> Task<void> {
    auto gateway = co_await Gateway::create(std::move(o));
    EXPECT_EQ(gateway->started_at_ms(), 0);
    EXPECT_EQ(gateway->root_group(), nullptr);
    platform::TaskGroup group;
    bool returned = false;
    group.spawn([](std::shared_ptr<Gateway> g, bool& done) -> Task<void> {
      co_await g->start();
      done = true;
    }(gateway, returned));
    co_await platform::yield_now();
    EXPECT_NE(gateway->root_group(), nullptr);
    co_await run(*gateway);
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gateway->port()));
    auto r = co_await client.request(platform::http::Method::Post, "/v1/shutdown", std::string(),
                                     {{"Authorization", "Bearer " + gateway->auth_token()}});
    EXPECT_EQ(co_await r.text(), R"({"shutting_down":true})");
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                         [&]() -> Task<void> { co_await group.wait(); });
    EXPECT_TRUE(returned);
    EXPECT_EQ(gateway->root_group(), nullptr);
  }(std::move(options), body));
}

gateway::protocol::AgentEventPayload event(std::string run) {
  return {std::move(run), "text", std::nullopt, R"({"desc":{"type":"text"}})", std::nullopt};
}

// The health answer, written as text, is the payload's JSON form byte for byte.
TEST(GatewayCore, HealthAnswerIsThePayloadsJsonForm) {
  with_gateway({}, [](Gateway& gw) -> Task<void> {
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    auto r = co_await client.get("/health");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
    const std::string body = co_await r.text();
    // Read and written again through the record's own form: the same bytes.
    auto payload = gateway::protocol::HealthPayload::from_json(json::parse(body), {});
    EXPECT_EQ(json::write(payload.to_json()), body);
    EXPECT_EQ(payload.status, "ok");
  });
}

TEST(GatewayCore, EventStreamSendsLaterAgentEvents) {
  with_gateway({}, [](Gateway& gw) -> Task<void> {
    gw.publish_agent_event(event("earlier"));
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    auto response = co_await client.get("/v1/events", {{"Authorization", "Bearer " + gw.auth_token()}});
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.header("Content-Type").value_or(""), "text/event-stream");
    internal::httpx::EventStreamReader reader(response);
    auto hello = co_await reader.read_event();
    EXPECT_EQ(hello->event.value_or(""), "connected");
    EXPECT_EQ(hello->data, "Gateway event stream connected");
    co_await platform::sleep_ms(50);  // the stream follows the log from here
    gw.publish_agent_event(event("r1"));
    gw.publish_agent_event(event("r2"));
    for (const char* run : {"r1", "r2"}) {
      auto e = co_await reader.read_event();
      EXPECT_EQ(e->event.value_or(""), "agent_event");
      EXPECT_EQ(e->data, json::write(event(run).to_json()));
    }
    response.close();
  });
}

// Every stream that follows the log gets each agent event's text, and the text is made once per event
// whatever the number of streams: small events on the loop, large ones on a worker. The streams resume
// after an event put before them, so each gets the same events whenever it joined.
TEST(GatewayCore, EachAgentEventIsEncodedOnceForAllItsStreams) {
  struct Row {
    int streams;
    std::size_t content_bytes;
  };
  const Row rows[] = {{1, 100}, {8, 100}, {8, kAgentEventEncodedOnWorkerBytes + 1}};
  constexpr int kEvents = 5;
  for (const auto& row : rows) {
    with_gateway({}, [&row](Gateway& gw) -> Task<void> {
      gw.publish_agent_event(event("earlier"));
      const std::string resume_after = gw.agent_events().id_of(0);
      std::vector<gateway::protocol::AgentEventPayload> events;
      for (int i = 0; i < kEvents; ++i) {
        events.push_back(event("r" + std::to_string(i)));
        events.back().content = std::string(row.content_bytes, static_cast<char>('a' + i));
      }
      std::vector<std::vector<std::string>> received(static_cast<std::size_t>(row.streams));
      platform::TaskGroup streams;
      for (auto& texts : received)
        streams.spawn([](Gateway& g, std::string last_id, std::vector<std::string>& got) -> Task<void> {
          testsupport::SseClient client(
              "http://127.0.0.1:" + std::to_string(g.port()) + "/v1/events",
              {{"Authorization", "Bearer " + g.auth_token()}, {"Last-Event-ID", last_id}});
          EXPECT_EQ(co_await client.connect(), 200);
          while (got.size() < kEvents) {
            auto e = co_await client.next_within(testsupport::kLoadedMachineBoundMs);
            if (!e) co_return;
            if (e->type == "agent_event") got.push_back(e->data);
          }
          client.drop();
        }(gw, resume_after, texts));
      for (const auto& e : events) {
        gw.publish_agent_event(e);
        co_await platform::yield_now();
      }
      co_await streams.wait();
      std::vector<std::string> expected;
      for (const auto& e : events) expected.push_back(json::write(e.to_json()));
      for (const auto& texts : received) EXPECT_EQ(texts, expected) << row.streams << " streams";
      EXPECT_EQ(gw.agent_events().encodings(), static_cast<std::uint64_t>(kEvents))
          << row.streams << " streams of " << row.content_bytes << "-byte events";
    });
  }
}

// A client that follows the event-stream rules (as a browser's EventSource) and loses the stream asks again
// with the id of the last event it received: every agent event reaches it once across both connections,
// those put while it was away included.
TEST(GatewayCore, EventStreamResumesAfterTheLastEventId) {
  with_gateway({}, [](Gateway& gw) -> Task<void> {
    gw.publish_agent_event(event("earlier"));
    testsupport::SseClient client("http://127.0.0.1:" + std::to_string(gw.port()) + "/v1/events",
                                  {{"Authorization", "Bearer " + gw.auth_token()}});
    std::vector<std::string> runs;
    std::vector<std::string> ids;
    auto take = [&](int count) -> Task<void> {
      for (int i = 0; i < count; ++i) {
        auto e = co_await client.next_within(10000);
        if (!e) co_return;  // the stream ended or an event never came: the lists below tell which
        if (e->type == "agent_event") {
          runs.emplace_back(json::parse(e->data).at("run_id").as_string());
          ids.push_back(e->last_event_id);
        }
      }
    };
    EXPECT_EQ(co_await client.connect(), 200);
    co_await take(1);  // "connected"
    co_await platform::sleep_ms(50);
    gw.publish_agent_event(event("r1"));
    gw.publish_agent_event(event("r2"));
    co_await take(2);
    client.drop();
    gw.publish_agent_event(event("r3"));  // while the client is away
    gw.publish_agent_event(event("r4"));
    EXPECT_EQ(co_await client.connect(), 200);
    co_await take(3);  // "connected", r3, r4
    gw.publish_agent_event(event("r5"));
    co_await take(1);
    client.drop();
    EXPECT_EQ(runs, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
    // The log's start and the positions in it.
    const auto& log = gw.agent_events();
    EXPECT_EQ(ids, (std::vector<std::string>{log.id_of(1), log.id_of(2), log.id_of(3), log.id_of(4),
                                             log.id_of(5)}));
    EXPECT_EQ(client.sent_ids(), (std::vector<std::string>{"", log.id_of(2)}));
  });
}

TEST(GatewayCore, SlowStreamPastTheRingIsEnded) {
  GatewayOptions options;
  options.agent_event_capacity = 4;
  with_gateway(std::move(options), [](Gateway& gw) -> Task<void> {
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    auto response = co_await client.get("/v1/events", {{"Authorization", "Bearer " + gw.auth_token()}});
    internal::httpx::EventStreamReader reader(response);
    co_await reader.read_event();
    co_await platform::sleep_ms(50);
    // Many large events at once: the writer blocks on the unread socket while the ring moves on.
    std::string big(std::size_t{256} * 1024, 'x');
    for (int i = 0; i < 64; ++i) {
      auto e = event("r" + std::to_string(i));
      e.content = big;
      gw.publish_agent_event(std::move(e));
      co_await platform::yield_now();
    }
    int seen = 0;
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs, [&]() -> Task<void> {
      while (co_await reader.read_event()) ++seen;
    });
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, 64);
  });
}

TEST(GatewayCore, WebhookPassthrough) {
  auto fake = std::make_shared<FakeExtension>("fake", "/webhook/fake");
  with_gateway({}, [fake](Gateway& gw) -> Task<void> {
    gw.register_extension(fake);
    EXPECT_EQ(fake->base_url, "http://127.0.0.1:" + std::to_string(gw.port()));
    EXPECT_NE(gw.channel_registry().get("fake"), nullptr);
    // Another channel may not take a path that is held.
    auto thief = std::make_shared<FakeExtension>("thief", "/webhook/fake");
    EXPECT_ANY_THROW(gw.register_extension(thief));
    EXPECT_EQ(gw.channel_registry().get("thief"), nullptr);

    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    // A channel with no account configured refuses before its body is read.
    auto unconfigured =
        co_await client.request(platform::http::Method::Post, "/webhook/fake", std::string("payload"));
    EXPECT_EQ(unconfigured.status(), 404);
    EXPECT_EQ(
        co_await unconfigured.text(),
        R"({"error":{"code":"webhook_not_configured","message":"No account configured for channel: fake"}})");
    EXPECT_TRUE(fake->requests.empty());
    channel::ChannelConfig config = channel::default_config();
    config.enabled = true;
    config.accounts["a"] = boost::json::object{};
    EXPECT_TRUE(gw.channel_manager().registry().configure("fake", config).ok());

    auto r = co_await client.request(platform::http::Method::Post, "/webhook/fake/extra?signature=a%20b&x=1",
                                     std::string("payload"), {{"X-Test", "1"}});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(co_await r.text(), "success");
    EXPECT_EQ(fake->requests.size(), 1u);
    if (fake->requests.size() != 1u) co_return;
    const auto& got = fake->requests[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/webhook/fake/extra");
    EXPECT_EQ(got.body, "payload");
    EXPECT_EQ(got.query_param("signature").value_or(""), "a b");
    bool header_seen = false;
    for (const auto& [name, value] : got.headers) header_seen |= name == "X-Test" && value == "1";
    EXPECT_TRUE(header_seen);

    fake->reply = channel::ExtensionResponse{202, {}, "{}"};
    auto accepted = co_await client.request(platform::http::Method::Get, "/webhook/fake?echostr=1");
    EXPECT_EQ(accepted.status(), 202);
    EXPECT_EQ(accepted.header("Content-Type").value_or(""), "application/json");

    fake->fail = true;
    auto failed = co_await client.request(platform::http::Method::Post, "/webhook/fake", std::string("x"));
    EXPECT_EQ(failed.status(), 500);
    EXPECT_EQ(co_await failed.text(),
              R"({"error":{"code":"webhook_error","message":"Webhook handler failed"}})");
  });
}

TEST(GatewayCore, TickExpiresIdempotencyEntries) {
  auto clock = std::make_shared<trelmont::clock::ManualClock>(1'000'000);
  GatewayOptions options;
  options.tick_interval_ms = 20;
  options.clock = clock.get();
  with_gateway(std::move(options), [clock](Gateway& gw) -> Task<void> {
    gw.dedupe().insert(
        "key", DedupeEntry{gateway::protocol::low32(clock->now()), true, json::value(1), std::nullopt});
    clock->advance(60000);
    co_await platform::sleep_ms(100);
    EXPECT_NE(gw.dedupe().get("key"), nullptr);  // exactly the time-to-live: kept
    clock->advance(1);
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs, [&]() -> Task<void> {
      while (gw.dedupe().get("key") != nullptr) co_await platform::sleep_ms(10);
    });
    EXPECT_EQ(gw.dedupe().get("key"), nullptr);
  });
}

TEST(GatewayCore, DialRequestMetadata) {
  auto request = [](std::string_view metadata) {
    return channel::WebSocketDialRequest{"c1", "feishu", json::parse(metadata)};
  };
  EXPECT_EQ(websocket_request_url(request(R"({"url":"wss://h/p"})")).value_or(""), "wss://h/p");
  EXPECT_FALSE(websocket_request_url(request(R"({"url":5})")).has_value());
  EXPECT_FALSE(websocket_request_url(request("[]")).has_value());
  EXPECT_EQ(websocket_request_headers(request(R"({"headers":{"a":"1","b":"2"}})")),
            (channel::FieldMap{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(websocket_request_headers(request(R"({"headers":{"a":"1","b":2}})")).empty());
  EXPECT_TRUE(websocket_request_headers(request(R"({"headers":"x"})")).empty());
}

TEST(GatewayCore, ClientConnectAndRefusals) {
  with_gateway({}, [](Gateway& gw) -> Task<void> {
    const auto url = "http://127.0.0.1:" + std::to_string(gw.port());
    gateway::client::Client good(url, gw.auth_token());
    auto hello = co_await good.connect();
    EXPECT_TRUE(std::holds_alternative<gateway::protocol::HelloOk>(hello));
    EXPECT_TRUE(good.connected());
    auto wait = co_await good.wait_agent("r1", 10);
    // No run finished under the id: the wait ends with its timeout.
    EXPECT_EQ(std::get<std::string>(wait), "Timeout waiting for agent run");

    gateway::client::Client none(url, std::nullopt);
    EXPECT_EQ(std::get<std::string>(co_await none.connect()), "Auth token required");
    EXPECT_FALSE(none.connected());
    gateway::client::Client wrong(url, "wrong");
    EXPECT_EQ(std::get<std::string>(co_await wrong.connect()), "Invalid auth token");
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
