// WebSocket echo over loopback: COUNT small text messages sent and read back through
// internal::websocket::Client (queue, writer and reader tasks, callback per message), against the same loop
// written directly on the platform connection (one Beast stream: write, then read), with the same echo peer.
// Also the reconnect time of the managed runtime after the peer drops the link (its delay is 2000 ms).
//
//   bench_websocket_echo_bench [count]

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel/runtime.hpp"
#include "elapsed.hpp"
#include "internal/websocket/client.hpp"
#include "platform/websocket/connection.hpp"

using platform::Task;
using Clock = std::chrono::steady_clock;

namespace {

Task<void> echo_peer(platform::ws::Listener* listener, int* connections, platform::ws::Connection** last) {
  platform::TaskGroup group;
  while (true) {
    auto conn = std::make_shared<platform::ws::Connection>(co_await listener->accept());
    ++*connections;
    *last = conn.get();
    group.spawn_ignoring_failure([](std::shared_ptr<platform::ws::Connection> c) -> Task<void> {
      while (true) {
        auto r = co_await c->read();
        co_await c->write(r.binary, std::move(r.data));
      }
    }(conn));
  }
}

Task<void> run(int count) {
  platform::ws::Listener listener;
  int connections = 0;
  platform::ws::Connection* last = nullptr;
  platform::TaskGroup peers;
  peers.spawn_ignoring_failure(echo_peer(&listener, &connections, &last));
  std::string url = "ws://127.0.0.1:" + std::to_string(listener.port()) + "/";

  auto began = Clock::now();
  {
    platform::ws::Connection plain = co_await platform::ws::Connection::connect(url);
    for (int i = 0; i < count; ++i) {
      co_await plain.write(false, "message " + std::to_string(i));
      co_await plain.read();
    }
    co_await plain.close();
  }
  double plain_ms = bench::ms_since(began);

  began = Clock::now();
  {
    auto client = co_await internal::websocket::Client::connect({url, {}});
    int received = 0;
    client->set_on_message([&](internal::websocket::Message) -> Task<void> {
      if (++received == count)
        client->close();
      else
        client->send_text("message " + std::to_string(received));
      co_return;
    });
    client->send_text("message 0");
    co_await client->run();
  }
  double client_ms = bench::ms_since(began);
  std::printf("%d echoes: platform connection %.0f ms, websocket::Client %.0f ms, ratio %.2f\n", count,
              plain_ms, client_ms, client_ms / plain_ms);

  // Reconnect: the runtime dials again after its 2000 ms delay once the peer drops the link.
  channel::WebSocketClientRuntimeManager manager;
  platform::TaskGroup runtime;
  runtime.spawn_ignoring_failure(manager.start());
  channel::WebSocketClientConnector connector = channel::websocket_client_connector();
  channel::WebSocketClientRegistration reg;
  reg.spec = channel::WebSocketClientSpec::create("bench", "bench", 2000);
  reg.connect = [connector, url] {
    return connector.connect(
        channel::WebSocketDialRequest{"bench", "bench", boost::json::object{{"url", url}}});
  };
  manager.controller().upsert(std::move(reg));
  int before = connections;
  while (connections == before) co_await platform::sleep_ms(1);
  auto dropped = Clock::now();
  last->abort();
  while (connections == before + 1) co_await platform::sleep_ms(1);
  std::printf("reconnect after the peer dropped the link: %.0f ms (delay 2000 ms)\n",
              bench::ms_since(dropped));
  runtime.cancel();
  co_await runtime.wait();
  listener.close();
  peers.cancel();
  co_await peers.wait();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  platform::block_on(run(count));
}
