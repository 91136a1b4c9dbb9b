#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>

#include "platform/tls.hpp"
#include "platform/websocket_streams.hpp"

namespace platform::ws::detail {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Task<std::shared_ptr<Connection::Impl>> connect_tls(Target target, HeaderList headers, Options options) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  websocket::response_type response;
  auto ws = std::make_unique<websocket::stream<TlsStream>>(ex, tls::client_context());
  SSL* ssl = ws->next_layer().native_handle();
  boost::system::error_code ip_ec;
  asio::ip::make_address(target.host_name, ip_ec);
  if (!ip_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, target.host_name.c_str());
    SSL_set1_host(ssl, target.host_name.c_str());
  }
  beast::get_lowest_layer(*ws).expires_after(std::chrono::milliseconds(options.handshake_timeout_ms));
  co_await beast::get_lowest_layer(*ws).async_connect(target.endpoints,
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("connecting to " + target.authority + " failed", ec);
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the TLS handshake with " + target.authority + " failed", ec);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  co_await ws->async_handshake(response, target.authority, target.path,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the WebSocket handshake with " + target.authority + " failed", ec);
  beast::get_lowest_layer(*ws).expires_never();
  set_options(*ws, options, beast::role_type::client);
  auto impl = std::make_shared<StreamImpl<TlsStream>>(std::move(ws));
  impl->handshake_headers = headers_of(response);
  co_return impl;
}

Task<std::shared_ptr<Connection::Impl>> accept_tls(tcp::socket socket, asio::ssl::context* context,
                                                   Options options) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto ws = std::make_unique<websocket::stream<TlsStream>>(std::move(socket), *context);
  co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the TLS handshake failed", ec);
  co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("reading the upgrade request failed", ec);
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("accepting the WebSocket upgrade failed", ec);
  set_options(*ws, options, beast::role_type::server);
  auto impl = std::make_shared<StreamImpl<TlsStream>>(std::move(ws));
  impl->handshake_headers = headers_of(request);
  co_return impl;
}

}  // namespace platform::ws::detail
