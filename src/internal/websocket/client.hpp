#pragma once
// The outbound WebSocket client a long-lived channel connection rides on: an unbounded outgoing queue (a
// sender never waits on the network), one reader and one writer task per connection, received messages
// handed to one callback one at a time in arrival order, and a close callback that fires exactly once,
// whatever ends the connection. One Client is one connection; reconnecting is the caller's work.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace internal::websocket {

struct ClientConfig {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class MessageKind { Text = 0, Binary = 1 };

struct Message {
  MessageKind kind = MessageKind::Text;
  std::string data;  // for Text: the UTF-8 encoding of the text
  // The data as text; raises platform::utf::Utf8Error for bytes that are not UTF-8.
  std::string text() const;
};

// ConnectFailed, ReceiveFailed or SendFailed with the platform error's text. The debug form is the case name
// and the quoted message: ConnectFailed("connecting to 127.0.0.1:1 failed: Connection refused").
class WebSocketClientError : public platform::PlatformError {
 public:
  enum class Kind { ConnectFailed, ReceiveFailed, SendFailed };
  WebSocketClientError(Kind kind, std::string message) : PlatformError(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string debug() const;

 private:
  Kind kind_;
};

class Client {
 public:
  using MessageCallback = std::function<platform::Task<void>(Message)>;

  // Opens the connection; raises WebSocketClientError(ConnectFailed). Handshake time-out 10 s; largest
  // message 16 MiB (`max_message_bytes`).
  static platform::Task<std::shared_ptr<Client>> connect(ClientConfig config,
                                                         std::size_t max_message_bytes = 16u << 20);
  ~Client();

  void set_on_message(MessageCallback callback);
  void set_on_close(std::function<void()> callback);
  // Queue a message or the close; they never wait and never fail.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void close();
  // Runs the connection until it ends; never raises. A failed send ends the connection too, so later sends
  // are not left queued without a word.
  platform::Task<void> run();
  bool closed() const;

  struct State;
  explicit Client(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace internal::websocket
