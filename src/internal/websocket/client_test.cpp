// The WebSocket client against a raw loopback peer that speaks the protocol byte by byte, so what the client
// puts on the wire is seen as it is.
#include "internal/websocket/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/digest.hpp"
#include "support/raw_socket.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::websocket {
namespace {

using testsupport::RawServer;

// Answers the upgrade request in `head` (RFC 6455 4.2.2).
void accept_upgrade(const std::string& head, int fd) {
  std::string key;
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    std::string line = head.substr(at, head.find("\r\n", at) - at);
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("sec-websocket-key:")) key = line.substr(line.find(':') + 2);
  }
  std::string accept =
      platform::digest::base64_encode(platform::digest::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  RawServer::write_all(fd,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                           accept + "\r\n\r\n");
}

struct Frame {
  int opcode = -1;
  std::string payload;  // unmasked
};
Frame first_frame(const std::string& bytes);

// Reads until a whole frame has come, the client closes its side or `ms` pass.
std::string read_first_frame(int fd, int ms) {
  std::string got;
  char buf[65536];
  while (first_frame(got).opcode < 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The first frame of `bytes` (a client's frames are masked), or opcode -1 when there is none whole.
Frame first_frame(const std::string& bytes) {
  Frame f;
  if (bytes.size() < 2) return f;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t len = byte(1) & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    len = (std::size_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
    at = 10;
  }
  const bool masked = (byte(1) & 0x80) != 0;
  std::string mask = masked ? bytes.substr(at, 4) : std::string(4, '\0');
  if (masked) at += 4;
  if (bytes.size() < at + len) return f;
  f.opcode = byte(0) & 0x0F;
  f.payload = bytes.substr(at, len);
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

// A message over the client's limit is refused with close 1009 (message too big) and the close handshake
// before the link ends, as a single frame and as fragments whose sum passes the limit, at the frame header
// that declares it (the peer waits 5 s for the refusal, not for a byte it never sends).
TEST(WebSocketClient, AMessageOverTheLimitIsRefusedWithClose1009) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // unmasked server frames after the upgrade
  } cases[] = {
      {"one frame", {std::string("\x82\x7E\x08\x00", 4) + std::string(2048, 'x')}},
      // A header that declares 2^62 bytes and not one of them sent: refused when the header arrives.
      {"2^62 bytes declared", {std::string("\x82\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10)}},
      {"fragments",
       {std::string("\x02\x7E\x02\x58", 4) + std::string(600, 'a'),
        std::string("\x80\x7E\x02\x58", 4) + std::string(600, 'b')}},
  };
  for (const auto& c : cases) {
    std::mutex m;
    std::string seen;
    bool waited_for_reply = false;
    bool ended_after_reply = false;
    RawServer peer([&](const std::string& head, int fd) {
      accept_upgrade(head, fd);
      for (const auto& f : c.frames) RawServer::write_all(fd, f);
      std::string got = read_first_frame(fd, 5000);
      // The close handshake: the client waits for the peer's close before it ends the connection, so the
      // peer reads the close frame whole (a connection closed with data still arriving is reset, and the
      // peer may lose the frame); once the peer has closed, the client ends its side.
      pollfd p{fd, POLLIN, 0};
      const bool waited = ::poll(&p, 1, 300) == 0;
      RawServer::write_all(fd, std::string("\x88\x02\x03\xF1", 4));
      ::shutdown(fd, SHUT_WR);  // the server closes the TCP connection first
      char byte = 0;
      const bool ended = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
      std::lock_guard lock(m);
      seen = got;
      waited_for_reply = waited;
      ended_after_reply = ended;
    });
    bool closed = false;
    platform::block_on([&]() -> platform::Task<void> {
      auto client =
          co_await Client::connect({"ws://127.0.0.1:" + std::to_string(peer.port()) + "/", {}}, 1024);
      client->set_on_close([&] { closed = true; });
      co_await client->run();
    }());
    EXPECT_TRUE(closed) << c.name;
    std::string got;
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(m);
        got = seen;
      }
      if (!got.empty()) break;
      platform::block_on(platform::sleep_ms(10));
    }
    Frame close = first_frame(got);
    EXPECT_EQ(close.opcode, 8) << c.name << ": " << platform::digest::hex(got);
    ASSERT_GE(close.payload.size(), 2u) << c.name;
    const int code =
        (static_cast<unsigned char>(close.payload[0]) << 8) | static_cast<unsigned char>(close.payload[1]);
    EXPECT_EQ(code, 1009) << c.name;
    std::lock_guard lock(m);
    EXPECT_TRUE(waited_for_reply) << c.name;
    EXPECT_TRUE(ended_after_reply) << c.name;
  }
}

}  // namespace
}  // namespace internal::websocket
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
