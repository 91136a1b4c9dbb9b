/*
 * Runs one connection with two coroutines over one shared State: the writer takes commands off a
 * queue and puts them on the wire, the reader hands what arrives to the message callback. The
 * public setters and senders only store callbacks or push commands, so nothing is sent or received
 * until run() is awaited. A close command, a failure and a cancellation all lead to
 * notify_closed(), which lets the close callback through once.
 */
#include "internal/websocket/client.hpp"

#include <variant>

#include "platform/text/utf.hpp"
#include "platform/websocket/connection.hpp"

namespace internal::websocket {

std::string Message::text() const { return platform::utf::decode_strict(data); }

// Quotes and backslashes get a backslash in front, so a SendFailed error with the message a"b
// gives SendFailed("a\"b"); line breaks are copied unchanged.
std::string WebSocketClientError::debug() const {
  const char* name = kind_ == Kind::ConnectFailed   ? "ConnectFailed"
                     : kind_ == Kind::ReceiveFailed ? "ReceiveFailed"
                                                    : "SendFailed";
  std::string quoted;
  for (char c : message()) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return std::string(name) + "(\"" + quoted + "\")";
}

namespace {
struct CloseCommand {};
using Command = std::variant<Message, CloseCommand>;
}  // namespace

struct Client::State {
  explicit State(platform::ws::Connection c) : conn(std::move(c)) {}
  platform::ws::Connection conn;
  platform::Queue<Command> commands;
  MessageCallback on_message;
  std::function<void()> on_close;
  bool closed = false;

  void notify_closed() {
    if (closed) return;
    // Set before the callback runs, so a callback that leads back here, or run() following the
    // writer, does not report the close twice.
    closed = true;
    if (on_close) on_close();
  }
};

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

platform::Task<std::shared_ptr<Client>> Client::connect(ClientConfig config, std::size_t max_message_bytes) {
  platform::ws::Options options;
  options.max_message_bytes = max_message_bytes;
  try {
    platform::ws::Connection conn =
        co_await platform::ws::Connection::connect(config.url, config.headers, options);
    co_return std::make_shared<Client>(std::make_shared<State>(std::move(conn)));
  } catch (const platform::ws::WebSocketError& e) {
    throw WebSocketClientError(WebSocketClientError::Kind::ConnectFailed, e.message());
  }
}

void Client::set_on_message(MessageCallback callback) { state_->on_message = std::move(callback); }
void Client::set_on_close(std::function<void()> callback) { state_->on_close = std::move(callback); }
void Client::send_text(std::string text) {
  state_->commands.push(Message{MessageKind::Text, std::move(text)});
}
void Client::send_binary(std::string bytes) {
  state_->commands.push(Message{MessageKind::Binary, std::move(bytes)});
}
// The close waits behind messages already queued; anything pushed after it is never written,
// because the writer returns.
void Client::close() { state_->commands.push(CloseCommand{}); }
bool Client::closed() const { return state_->closed; }

namespace {

// Sends queued commands until a Close; a failed send ends the whole connection.
platform::Task<void> writer_loop(std::shared_ptr<Client::State> s) {
  while (!s->closed) {
    Command command = co_await s->commands.pop();
    if (auto* message = std::get_if<Message>(&command)) {
      bool binary = message->kind == MessageKind::Binary;
      std::string data = std::move(message->data);
      // Text that is not valid UTF-8 goes out as an empty text message.
      if (!binary && !platform::utf::is_valid(data)) data.clear();
      try {
        co_await s->conn.write(binary, std::move(data));
      } catch (const platform::ws::WebSocketError&) {
        s->conn.abort();  // the reader fails at once and the connection ends
        co_return;
      }
      continue;
    }
    co_await s->conn.close(1000);
    s->notify_closed();
    co_return;
  }
}

platform::Task<void> reader_loop(std::shared_ptr<Client::State> s) {
  while (!s->closed) {
    platform::ws::Received received = co_await s->conn.read();
    Message message{received.binary ? MessageKind::Binary : MessageKind::Text, std::move(received.data)};
    // Awaited before the next read, so a slow callback holds back reading; with no callback set
    // the message is dropped.
    if (s->on_message) co_await s->on_message(std::move(message));
  }
}

}  // namespace

platform::Task<void> Client::run() {
  // This copy keeps the state alive if the Client is destroyed while run() is suspended.
  std::shared_ptr<State> s = state_;
  try {
    platform::TaskGroup group;
    group.spawn_background(writer_loop(s));
    group.spawn(reader_loop(s));
    co_await group.wait();
  } catch (...) {
    // By hand: the connection is closed and its waiters told on a cancel too, before the cancel goes on.
    if (platform::is_cancellation(std::current_exception())) {
      s->conn.abort();
      s->notify_closed();
      throw;
    }
  }
  // Reached after a normal end and after any exception other than a cancellation, which stops here
  // and is not passed on.
  s->conn.abort();
  s->notify_closed();
}

}  // namespace internal::websocket
