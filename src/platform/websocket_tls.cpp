#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/tls.hpp"
#include "platform/websocket_streams.hpp"

namespace platform::ws::detail {

using TlsStream = beast::ssl_stream<PlainStream>;

namespace {

// Ends a TLS connection after the close frame, within one wait. The server begins: it sends close_notify and
// waits for the client's. The client reads and drops the server's records until the server's close_notify
// (or its end), then sends its own. The library's own teardown has the client send close_notify first and
// fail on the application data a server may still be sending, then close the socket under it. Either side
// then reads the bare connection to its end (see PlainStream), the server having shut its sending side
// first, before it closes the socket.
asio::awaitable<void> drain_and_close_tls(beast::role_type role, TlsStream& stream) {
  boost::system::error_code ec;
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(kTeardownWait);
  std::vector<char> dropped(16384);
  if (role == beast::role_type::server) {
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);  // the server ends the connection first
  } else {
    do {
      co_await stream.async_read_some(asio::buffer(dropped), asio::redirect_error(asio::use_awaitable, ec));
    } while (!ec);
    if (ec == asio::error::eof) co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  }
  do {
    co_await lowest.async_read_some(asio::buffer(dropped), asio::redirect_error(asio::use_awaitable, ec));
  } while (!ec);
  lowest.expires_never();
  lowest.socket().close(ec);
}

}  // namespace

// Found by the WebSocket stream for its TLS transport, before the library's overload (it is the more
// special).
template <class Handler>
void async_teardown(beast::role_type role, TlsStream& stream, Handler&& handler) {
  asio::co_spawn(stream.get_executor(), drain_and_close_tls(role, stream),
                 [h = std::forward<Handler>(handler)](const std::exception_ptr&) mutable {
                   std::move(h)(boost::system::error_code());
                 });
}

Task<std::shared_ptr<Connection::Impl>> connect_tls(Target target, HeaderList headers, Options options) {
  auto ws = std::make_unique<websocket::stream<TlsStream>>(co_await connect_socket(&target, options),
                                                           tls::client_context());
  SSL* ssl = ws->next_layer().native_handle();
  tls::expect_peer(ssl, target.host_name);
  beast::get_lowest_layer(*ws).expires_after(std::chrono::milliseconds(options.handshake_timeout_ms));
  boost::system::error_code ec;
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the TLS handshake with " + target.authority + " failed", ec);
  co_return co_await client_handshake(std::move(ws), std::move(target), std::move(headers), options);
}

Task<std::shared_ptr<Connection::Impl>> accept_tls(tcp::socket socket, asio::ssl::context* context,
                                                   Options options) {
  boost::system::error_code ec;
  auto ws = std::make_unique<websocket::stream<TlsStream>>(std::move(socket), *context);
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the TLS handshake failed", ec);
  co_return co_await server_handshake(std::move(ws), options);
}

}  // namespace platform::ws::detail
