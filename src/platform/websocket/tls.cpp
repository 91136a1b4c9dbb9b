#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/websocket/streams.hpp"
#include "platform/websocket/tls_stream.hpp"

namespace platform::ws::detail {

// Ends a TLS connection after the close frame, within one wait. The server begins: it sends close_notify and
// waits for the client's. The client reads and drops the server's records until the server's close_notify
// (or its end), then sends its own. The library's own teardown has the client send close_notify first and
// fail on the application data a server may still be sending, then close the socket under it. Either side
// then reads the bare connection to its end (see PlainStream), the server having shut its sending side
// first, before it closes the socket.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once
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

std::shared_ptr<Connection::Impl> make_stream_impl(std::unique_ptr<websocket::stream<TlsStream>> ws,
                                                   std::size_t max_message_bytes) {
  return std::make_shared<StreamImpl<TlsStream>>(std::move(ws), max_message_bytes);
}

}  // namespace platform::ws::detail
