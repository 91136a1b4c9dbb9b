// The server's TLS and WebSocket handshakes; the client's are tls_connect.cpp's, the connection
// itself tls.cpp's.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/websocket/streams.hpp"
#include "platform/websocket/tls_stream.hpp"

namespace platform::ws::detail {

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
