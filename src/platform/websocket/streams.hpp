#pragma once

// The WebSocket stream of one transport (plain TCP or TLS), behind the connection's interface. Beast's
// stream templates are most of the compile time of a WebSocket client and server, so they are instantiated
// in units of their own that build side by side: the plain transport's in plain.cpp; the TLS
// transport's connection (reading, writing, closing: StreamImpl, made by `make_stream_impl`) in
// tls.cpp, and its handshakes apart from it, the client's in tls_connect.cpp and the
// server's in tls_accept.cpp, which only declare the connection they hand over.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/websocket/connection.hpp"

namespace boost::asio::ssl {
class context;
}

// The close-on-exec connect of cloexec.cpp (cloexec.hpp, which only the platform's .cpp files include).
namespace platform::cloexec {
Task<void> connect(boost::beast::tcp_stream& stream,
                   const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                   boost::system::error_code& ec);
}

namespace platform::ws {

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual Task<Received> read() = 0;
  virtual Task<void> write(bool binary, std::string data) = 0;
  virtual Task<void> close(std::uint16_t code) = 0;
  virtual void abort() = 0;
  bool closing = false;
  HeaderList handshake_headers;
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

[[noreturn]] inline void fail(const std::string& what, const boost::system::error_code& ec) {
  throw WebSocketError(what + ": " + ec.message());
}

template <class Fields>
HeaderList headers_of(const Fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// The TCP transport of both kinds of connection. Its rate policy is the library's unlimited one under a name
// of ours, so that the teardown below is the one the WebSocket stream finds for it (it is the more special
// overload); the library's own teardown of a TCP socket stops reading at the first piece it drops and closes
// the socket while the peer may still be sending, which resets the connection and can lose the close frame
// just sent.
struct TransportPolicy : beast::unlimited_rate_policy {};
using PlainStream = beast::basic_stream<tcp, asio::any_io_executor, TransportPolicy>;

// How long the end of a connection waits for the peer's end once the close frame is sent.
inline constexpr std::chrono::milliseconds kTeardownWait{10000};

// Ends the connection after the close frame: the server shuts its sending side at once (the server ends the
// TCP connection first), then what the peer still sends is read and dropped until it ends its side or the
// wait passes, then the client shuts its sending side and the socket is closed.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once
inline asio::awaitable<void> drain_and_close(beast::role_type role, PlainStream& stream) {
  boost::system::error_code ec;
  if (role == beast::role_type::server) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kTeardownWait);
  std::vector<char> dropped(16384);
  do {
    co_await stream.async_read_some(asio::buffer(dropped), asio::redirect_error(asio::use_awaitable, ec));
  } while (!ec);
  stream.expires_never();
  if (role == beast::role_type::client) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, PlainStream& stream, Handler&& handler) {
  asio::co_spawn(stream.get_executor(), drain_and_close(role, stream),
                 [h = std::forward<Handler>(handler)](const std::exception_ptr&) mutable {
                   std::move(h)(boost::system::error_code());
                 });
}

template <class Stream>
struct StreamImpl final : Connection::Impl {
  StreamImpl(std::unique_ptr<websocket::stream<Stream>> s, std::size_t max)
      : ws(std::move(s)), max_message_bytes(max) {}
  std::unique_ptr<websocket::stream<Stream>> ws;
  std::size_t max_message_bytes;  // 0: no bound

  // A message over the bound is refused with close 1009 (message too big) as soon as a frame header
  // declares more than the bound leaves, not when the bytes come: the library checks each header against
  // its read_message_max (the message's size so far plus the frame's declared length) and sends the close
  // frame at once; the connection then ends as `async_teardown` below says, after the peer's end, so the peer
  // reads the refusal whole instead of a reset. A peer that declares 2^62 bytes and sends none is refused at
  // once.
  Task<Received> read() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      closing = true;
      if (ec == websocket::error::closed) throw WebSocketError("the peer closed the connection");
      if (ec == websocket::error::message_too_big)
        throw WebSocketError("reading a WebSocket message failed: the message is larger than " +
                             std::to_string(max_message_bytes) + " bytes");
      fail("reading a WebSocket message failed", ec);
    }
    co_return Received{ws->got_binary(), beast::buffers_to_string(buffer.data())};
  }

  Task<void> write(bool binary, std::string data) override {
    ws->binary(binary);
    boost::system::error_code ec;
    co_await ws->async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail("sending a WebSocket message failed", ec);
  }

  Task<void> close(std::uint16_t code) override {
    if (!closing && ws->is_open()) {
      closing = true;
      boost::system::error_code ec;
      co_await ws->async_close(websocket::close_reason(code), asio::redirect_error(asio::use_awaitable, ec));
    }
    abort();
  }

  void abort() override {
    closing = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
};

template <class Stream>
void set_options(websocket::stream<Stream>& ws, const Options& options, beast::role_type role) {
  // Checked by the library at each frame header (0: no bound); see StreamImpl::read.
  ws.read_message_max(options.max_message_bytes);
  auto timeouts = websocket::stream_base::timeout::suggested(role);
  ws.set_option(timeouts);
}

// Where a client connects: the resolved endpoints, the authority and target of the handshake, the host name
// the TLS certificate must match.
struct Target {
  std::vector<tcp::endpoint> endpoints;
  std::string host_name;
  std::string authority;
  std::string path;
};

// Opens a TCP connection to the target within the handshake's deadline.
inline Task<tcp::socket> connect_socket(const Target* target, Options options) {
  boost::system::error_code ec;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(std::chrono::milliseconds(options.handshake_timeout_ms));
  co_await cloexec::connect(stream, target->endpoints, ec);
  if (ec) fail("connecting to " + target->authority + " failed", ec);
  stream.expires_never();
  co_return stream.release_socket();
}

// plain.cpp: the plain connection over an open, upgraded stream.
std::shared_ptr<Connection::Impl> make_stream_impl(std::unique_ptr<websocket::stream<PlainStream>> ws,
                                                   std::size_t max_message_bytes);

// The client's upgrade over an open transport, with the caller's headers on the request.
template <class Stream>
Task<std::shared_ptr<Connection::Impl>> client_handshake(std::unique_ptr<websocket::stream<Stream>> ws,
                                                         Target target, HeaderList headers, Options options) {
  boost::system::error_code ec;
  websocket::response_type response;
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  co_await ws->async_handshake(response, target.authority, target.path,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the WebSocket handshake with " + target.authority + " failed", ec);
  beast::get_lowest_layer(*ws).expires_never();
  set_options(*ws, options, beast::role_type::client);
  auto impl = make_stream_impl(std::move(ws), options.max_message_bytes);
  impl->handshake_headers = headers_of(response);
  co_return impl;
}

// The server's side: reads the upgrade request over an open transport and accepts it.
template <class Stream>
Task<std::shared_ptr<Connection::Impl>> server_handshake(std::unique_ptr<websocket::stream<Stream>> ws,
                                                         Options options) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("reading the upgrade request failed", ec);
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("accepting the WebSocket upgrade failed", ec);
  set_options(*ws, options, beast::role_type::server);
  auto impl = make_stream_impl(std::move(ws), options.max_message_bytes);
  impl->handshake_headers = headers_of(request);
  co_return impl;
}

Task<std::shared_ptr<Connection::Impl>> connect_plain(Target target, HeaderList headers, Options options);
Task<std::shared_ptr<Connection::Impl>> accept_plain(tcp::socket socket, Options options);
// tls_connect.cpp and tls_accept.cpp; the context outlives the connection's handshake
// (the listener's own).
Task<std::shared_ptr<Connection::Impl>> connect_tls(Target target, HeaderList headers, Options options);
Task<std::shared_ptr<Connection::Impl>> accept_tls(tcp::socket socket, asio::ssl::context* context,
                                                   Options options);

}  // namespace detail
}  // namespace platform::ws
