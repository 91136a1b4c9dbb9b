// The WebSocket connections' reading of frames as a hostile peer sends them, through a real loopback
// connection. The first byte of the input picks the side: even, the client reads what a server sends after
// its upgrade answer; odd, the listener reads what a client sends after its upgrade request. The rest is the
// frames (any headers, lengths up to 2^63, masks, fragments, control frames, closes) before the peer closes
// its side. Whatever comes, every message read stays within the bound, and the reader ends with an error
// once the peer has closed, without waiting past the bounds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz.hpp"
#include "platform/loop/async.hpp"
#include "platform/websocket/connection.hpp"
#include "raw_peer.hpp"

namespace {

namespace ws = platform::ws;

constexpr std::size_t kMaxMessage = 4096;

ws::Options options() {
  ws::Options o;
  o.handshake_timeout_ms = 5000;
  o.max_message_bytes = kMaxMessage;
  return o;
}

const fuzz::RawListener& raw_listener() {
  static const fuzz::RawListener l;
  return l;
}

ws::Listener& listener() {
  static auto* l = new ws::Listener("127.0.0.1", 0, std::nullopt, options());
  return *l;
}

// Reads messages until the connection ends; the end is always an error.
platform::Task<void> read_all(ws::Connection connection) {
  try {
    for (int i = 0; i < 100000; ++i) {
      auto message = co_await connection.read();
      FUZZ_CHECK(message.data.size() <= kMaxMessage);
    }
    FUZZ_CHECK(false && "more messages than the input's bytes could hold");
  } catch (const ws::WebSocketError&) {
  }
}

platform::Task<void> as_client(int port) {
  std::optional<ws::Connection> connection;
  try {
    connection.emplace(
        co_await ws::Connection::connect("ws://127.0.0.1:" + std::to_string(port) + "/", {}, options()));
  } catch (const ws::WebSocketError&) {
    FUZZ_CHECK(false && "the upgrade answer was refused");
  }
  co_await read_all(std::move(*connection));
}

platform::Task<void> as_listener() {
  try {
    co_await read_all(co_await listener().accept());
  } catch (const ws::WebSocketError&) {
    // The upgrade request as sent is well formed; a failure here is the peer's end before it was read.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool client_side = data[0] % 2 == 0;
  const std::string frames(fuzz::text_of(data + 1, size - 1));
  if (client_side) {
    const auto& l = raw_listener();
    std::thread server([&l, &frames] {
      int fd = l.accept();
      fuzz::send_all(fd, fuzz::upgrade_answer(fuzz::read_head(fd)));
      fuzz::send_all(fd, frames);
      ::shutdown(fd, SHUT_WR);
      fuzz::drain_and_close(fd);
    });
    platform::block_on(as_client(l.port()));
    server.join();
  } else {
    const int port = listener().port();
    std::thread client([port, &frames] {
      int fd = fuzz::connect_to(port);
      fuzz::send_all(fd,
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      fuzz::read_head(fd);  // the upgrade answer; frames sent before it could be read with the request
      fuzz::send_all(fd, frames);
      ::shutdown(fd, SHUT_WR);
      fuzz::drain_and_close(fd);
    });
    platform::block_on(as_listener());
    client.join();
  }
  return 0;
}
