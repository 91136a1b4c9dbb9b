// The client's TLS and WebSocket handshakes; the server's are tls_accept.cpp's, the connection
// itself tls.cpp's.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http/tls.hpp"
#include "platform/websocket/streams.hpp"
#include "platform/websocket/tls_stream.hpp"

namespace platform::ws::detail {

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

}  // namespace platform::ws::detail
