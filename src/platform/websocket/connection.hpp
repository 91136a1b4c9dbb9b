#pragma once
// WebSocket connections over Beast: the client side (ws:// over TCP, wss:// over TLS with the shared client
// context, SNI and host-name verification) with extra handshake headers, and a loopback listener for the
// server side (the test fakes). The library does the protocol: masking, ping answers, fragment reassembly,
// UTF-8 checks of text messages and the close handshake.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace platform::ws {

// A failed connect, read or write (the peer's close included); the text names what failed.
class WebSocketError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

struct Options {
  std::int64_t handshake_timeout_ms = 10000;
  std::size_t max_message_bytes = 16u << 20;
};

struct Received {
  bool binary = false;
  std::string data;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  // Opens a ws:// or wss:// URL; raises WebSocketError (also for another scheme or a malformed URL).
  static Task<Connection> connect(std::string url, HeaderList headers = {}, Options options = {});

  // The next whole message; raises WebSocketError when the connection ends or fails.
  Task<Received> read();
  // One whole text (valid UTF-8 expected) or binary message.
  Task<void> write(bool binary, std::string data);
  // The close handshake with `code` (failures ignored), then the socket is closed.
  Task<void> close(std::uint16_t code = 1000);
  // Closes the socket at once (pending reads and writes fail).
  void abort();
  // Whether the close handshake has begun or the connection ended.
  bool closing() const;
  // The handshake request's headers (server side) or the response's (client side).
  const HeaderList& handshake_headers() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A listener on a loopback address that accepts WebSocket upgrades, over TLS when a certificate is given.
class Listener {
 public:
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };
  explicit Listener(const std::string& host = "127.0.0.1", int port = 0,
                    std::optional<Tls> tls = std::nullopt, Options options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const;
  // The next connection, its upgrade accepted.
  Task<Connection> accept();
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::ws
