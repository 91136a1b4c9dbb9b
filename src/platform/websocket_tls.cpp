#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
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
  boost::system::error_code ec;
  asio::ip::make_address(target.host_name, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host_name.c_str());
    SSL_set1_host(ssl, target.host_name.c_str());
  }
  co_await connect_transport(ws.get(), &target, options);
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
