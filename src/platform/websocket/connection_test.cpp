// The server side of the WebSocket connections against a raw loopback client that writes frames byte by
// byte, so what the peer declares and what the listener answers are seen as they are on the wire.
#include "platform/websocket/connection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/raw_socket.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace platform::ws {
namespace {

// A client frame header (masked, as a client's must be) declaring `length` payload bytes.
std::string masked_header(unsigned char first, std::uint64_t length) {
  std::string h(1, static_cast<char>(first));
  if (length < 126) {
    h += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xFF);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return h + std::string(4, '\0');  // a mask of zeros leaves the payload as written
}

Task<void> serve_one(Listener& listener, std::optional<std::string>& error) {
  auto connection = co_await listener.accept();
  try {
    auto message = co_await connection.read();
    error = "read a message of " + std::to_string(message.data.size()) + " bytes";
  } catch (const WebSocketError& e) {
    error = e.text();
  }
}

// What a raw client that upgrades on `port` and then writes `frames` receives after the upgrade answer,
// until the listener ends the connection or 5 s pass without a byte.
std::string frames_answered(int port, const std::vector<std::string>& frames) {
  testsupport::RawConnection peer(port, 5000);
  peer.send(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto piece = peer.read_some();
    if (piece.empty()) return {};
    head += piece;
  }
  std::string wire = head.substr(head.find("\r\n\r\n") + 4);
  for (const auto& f : frames) peer.send(f);
  return wire + peer.read_to_end();  // the listener closes its side after its close frame
}

// A frame that declares more than the listener's bound is refused with close 1009 (message too big) when its
// header arrives: the peer sends the header and not one byte of what it declares, so a refusal that waited
// for the bytes would never come (the peer here gives up after 5 s). A message of several frames is refused
// at the header that takes it past the bound.
TEST(WebSocketListener, AFrameDeclaringMoreThanTheBoundIsRefusedAtItsHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // after the upgrade
  } cases[] = {
      {"2^62 bytes declared, none sent", {masked_header(0x82, std::uint64_t{1} << 62)}},
      {"a second fragment past the bound",
       {masked_header(0x02, 600) + std::string(600, 'a'), masked_header(0x80, 600)}},
  };
  for (const auto& c : cases) {
    std::string wire;
    std::optional<std::string> error;
    platform::block_on([](const Case& c, std::string& wire, std::optional<std::string>& error) -> Task<void> {
      Options options;
      options.max_message_bytes = 1024;
      Listener listener("127.0.0.1", 0, std::nullopt, options);
      platform::TaskGroup group;
      group.spawn(serve_one(listener, error));
      wire = co_await platform::run_blocking(
          [port = listener.port(), &c]() { return frames_answered(port, c.frames); });
      co_await group.wait();
    }(c, wire, error));
    ASSERT_GE(wire.size(), 4u) << c.name;
    EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x88) << c.name;  // a final close frame
    const int code = (static_cast<unsigned char>(wire[2]) << 8) | static_cast<unsigned char>(wire[3]);
    EXPECT_EQ(code, 1009) << c.name;
    EXPECT_EQ(error.value_or(""), "reading a WebSocket message failed: the message is larger than 1024 bytes")
        << c.name;
  }
}

}  // namespace
}  // namespace platform::ws
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
