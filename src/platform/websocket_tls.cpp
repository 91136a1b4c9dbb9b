#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/tls.hpp"
#include "platform/websocket_streams.hpp"

namespace platform::ws::detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Task<std::shared_ptr<Connection::Impl>> connect_tls(Target target, HeaderList headers, Options options) {
  auto ws = std::make_unique<websocket::stream<TlsStream>>(co_await asio::this_coro::executor,
                                                           tls::client_context());
  SSL* ssl = ws->next_layer().native_handle();
  tls::expect_peer(ssl, target.host_name);
  co_await connect_transport(ws.get(), &target, options);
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
