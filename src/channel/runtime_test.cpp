#include "channel/runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>

#include "internal/websocket/client.hpp"
#include "platform/http/tls.hpp"
#include "platform/websocket/connection.hpp"
#include "support/channel_support.hpp"
#include "support/loop_wait.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/tls_ca.hpp"

// Lambda coroutines here are awaited in the statement that calls them or owned by the task group that runs
// them until the test waits for it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
namespace {

namespace json = boost::json;
using internal::websocket::Client;
using internal::websocket::ClientConfig;
using internal::websocket::Message;
using platform::Task;

// A WebSocket peer that records every message of every connection and can answer, echo or hang up.
struct FakePeer {
  explicit FakePeer(std::optional<platform::ws::Listener::Tls> tls = std::nullopt)
      : listener("127.0.0.1", 0, std::move(tls)) {}
  platform::ws::Listener listener;
  std::vector<std::string> received;
  std::vector<platform::ws::HeaderList> handshakes;
  int connections = 0;
  bool echo = false;
  std::shared_ptr<platform::ws::Connection> last;
  platform::CondVar changed;
  platform::TaskGroup group;

  std::string url(bool secure = false) const {
    return std::string(secure ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(listener.port()) +
           "/ws";
  }
  void serve() {
    group.spawn_ignoring_failure([](FakePeer* self) -> Task<void> {
      while (true) {
        auto conn = std::make_shared<platform::ws::Connection>(co_await self->listener.accept());
        ++self->connections;
        self->handshakes.push_back(conn->handshake_headers());
        self->last = conn;
        self->changed.notify_all();
        self->group.spawn_ignoring_failure(
            [](FakePeer* p, std::shared_ptr<platform::ws::Connection> c) -> Task<void> {
              while (true) {
                platform::ws::Received r = co_await c->read();
                p->received.push_back(r.data);
                p->changed.notify_all();
                if (p->echo) co_await c->write(r.binary, r.data);
              }
            }(self, conn));
      }
    }(this));
  }
  Task<void> wait_for(std::size_t messages) {
    while (received.size() < messages) co_await changed.wait();
  }
  Task<void> wait_for_connections(int n) {
    while (connections < n) co_await changed.wait();
  }
  Task<void> stop() {
    listener.close();
    if (last) last->abort();
    group.cancel();
    co_await group.wait();
  }
};

TEST(WebSocketClient, SendsInOrderClosesOnceAndCarriesHeaders) {
  platform::block_on([]() -> Task<void> {
    FakePeer peer;
    peer.serve();
    auto client = co_await Client::connect(ClientConfig{peer.url(), {{"X-Test", "yes"}}});
    int closes = 0;
    client->set_on_close([&] { ++closes; });
    for (std::string s : {"one", "two", "three"}) client->send_text(s);
    client->send_binary(std::string("\xFF\x00", 2));
    client->close();
    client->close();  // the second close stays queued unhandled
    co_await client->run();
    co_await peer.wait_for(4);
    EXPECT_EQ(peer.received, (std::vector<std::string>{"one", "two", "three", std::string("\xFF\x00", 2)}));
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(client->closed());
    bool header_seen = false;
    for (const auto& [name, value] : peer.handshakes.at(0))
      header_seen |= (name == "X-Test" && value == "yes");
    EXPECT_TRUE(header_seen);

    // The peer hangs up: run returns and on_close fires once; messages without a callback are dropped.
    auto second = co_await Client::connect(ClientConfig{peer.url(), {}});
    int second_closes = 0;
    second->set_on_close([&] { ++second_closes; });
    co_await peer.wait_for_connections(2);
    co_await peer.last->write(false, "dropped");
    // The peer's close handshake completes once the client runs and answers it.
    platform::TaskGroup closing;
    closing.spawn(peer.last->close());
    co_await second->run();
    co_await closing.wait();
    EXPECT_EQ(second_closes, 1);

    try {
      co_await Client::connect(ClientConfig{"http://127.0.0.1:1/", {}});
      ADD_FAILURE() << "an http URL was dialled";
    } catch (const internal::websocket::WebSocketClientError& e) {
      EXPECT_EQ(e.kind(), internal::websocket::WebSocketClientError::Kind::ConnectFailed);
      EXPECT_EQ(e.debug(), R"(ConnectFailed("not a ws:// or wss:// URL"))");
    }
    co_await peer.stop();
  }());
}

TEST(WebSocketClient, MessagesReachTheCallbackInOrderAndASendFailureEndsTheConnection) {
  platform::block_on([]() -> Task<void> {
    FakePeer peer;
    peer.echo = true;
    peer.serve();
    auto client = co_await Client::connect(ClientConfig{peer.url(), {}});
    std::vector<std::string> got;
    client->set_on_message([&](Message m) -> Task<void> {
      got.push_back(m.data);
      if (got.size() == 3) client->close();
      co_return;
    });
    for (std::string s : {"a", "b", "c"}) client->send_text(s);
    co_await client->run();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));

    // The peer's socket goes away under a sending client: the connection ends instead of queueing silently.
    auto doomed = co_await Client::connect(ClientConfig{peer.url(), {}});
    co_await peer.wait_for_connections(2);
    int closes = 0;
    doomed->set_on_close([&] { ++closes; });
    peer.last->abort();
    doomed->send_text("into the void");
    // The client keeps no idle bound of its own: a connection the failure did not end runs until a hung
    // run's bound ends the wait with a time-out.
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                         [&]() -> Task<void> { co_await doomed->run(); });
    EXPECT_EQ(closes, 1);
    co_await peer.stop();
  }());
}

TEST(WebSocketRuntime, KeepsClientsConnectedAndObeysCommands) {
  platform::block_on([]() -> Task<void> {
    FakePeer peer;
    peer.serve();
    channel::WebSocketClientRuntimeManager manager;
    channel::WebSocketClientRuntime runtime = manager.controller();
    platform::TaskGroup group;
    group.spawn(manager.start());
    channel::WebSocketClientConnector connector = channel::websocket_client_connector();
    testsupport::RecordingLogger logger;

    auto registration = [&](const std::string& id, const std::string& url, std::int64_t delay,
                            int* connected) {
      channel::WebSocketClientRegistration r;
      r.spec = channel::WebSocketClientSpec::create(id, "L-" + id, delay);
      r.connect = [connector, id, url] {
        return connector.connect(channel::WebSocketDialRequest{id, "test", json::object{{"url", url}}});
      };
      r.on_connected = [connected](const channel::WebSocketConnection& c) {
        ++*connected;
        c.send("hello");
      };
      r.logger = logger.funcs();
      return r;
    };
    int a_connected = 0, refused_connected = 0;
    runtime.upsert(registration("a", peer.url(), 100, &a_connected));
    co_await peer.wait_for(1);
    EXPECT_EQ(a_connected, 1);

    // The peer drops the link: the client dials again, not before its delay (a lower bound a slower
    // machine only lengthens). A client that never dialled again ends the wait at a hung run's bound.
    auto dropped = std::chrono::steady_clock::now();
    peer.last->abort();
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                         [&]() -> Task<void> { co_await peer.wait_for(2); });
    auto gap = std::chrono::steady_clock::now() - dropped;
    EXPECT_GE(gap, std::chrono::milliseconds(95));
    EXPECT_EQ(a_connected, 2);

    // A refused connect is warned about at every attempt, each after the delay: three warnings are
    // awaited, and by then no more came than the delays that passed allow.
    auto refused_warnings = [&] {
      std::size_t warnings = 0;
      for (const auto& line : *logger.lines)
        if (line.starts_with("warn: WebSocket client L-r connect failed: ConnectFailed(")) ++warnings;
      return warnings;
    };
    auto first_dial = std::chrono::steady_clock::now();
    runtime.upsert(registration("r", "ws://127.0.0.1:1/", 100, &refused_connected));
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&] { return refused_warnings() >= 3; }))
        << "three refused connects were not warned about";
    runtime.remove("r");
    const auto delays_passed =
        (std::chrono::steady_clock::now() - first_dial) / std::chrono::milliseconds(100);
    EXPECT_LE(refused_warnings(), static_cast<std::size_t>(delays_passed) + 1);
    EXPECT_GE(refused_warnings(), 3u);

    // A second Upsert replaces the first (its connection closed); Remove ends the client; StopAll stops all.
    int b_connected = 0;
    runtime.upsert(registration("a", peer.url(), 100, &b_connected));
    co_await peer.wait_for(3);
    EXPECT_EQ(b_connected, 1);
    runtime.remove("a");
    runtime.remove("never-added");
    co_await platform::sleep_ms(300);
    EXPECT_EQ(peer.received.size(), 3u);
    int c_connected = 0;
    runtime.upsert(registration("c", peer.url(), 100, &c_connected));
    co_await peer.wait_for(4);
    runtime.stop_all();
    co_await platform::sleep_ms(300);
    EXPECT_EQ(peer.received.size(), 4u);
    EXPECT_EQ(c_connected, 1);

    auto missing = co_await connector.connect(channel::WebSocketDialRequest{"x", "test", json::object()});
    EXPECT_EQ(std::get<std::string>(missing), "WebSocket dial request x is missing metadata.url");
    group.cancel();
    co_await group.wait();
    co_await peer.stop();
  }());
}

// One test with TLS, since the process's client context reads SSL_CERT_FILE once, when it is first made.
TEST(WebSocketClient, SpeaksTlsWithTheTrustStore) {
  testsupport::TempDir dir;
  testsupport::TlsCa ca(dir.path(), "test-ca");
  auto issued = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  platform::tls::initialize();
  platform::block_on([&]() -> Task<void> {
    FakePeer peer(platform::ws::Listener::Tls{issued.cert_file, issued.key_file});
    peer.serve();
    auto client = co_await Client::connect(ClientConfig{peer.url(true), {}});
    client->send_text("secret");
    client->close();
    co_await client->run();
    co_await peer.wait_for(1);
    EXPECT_EQ(peer.received.at(0), "secret");
    co_await peer.stop();
  }());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
