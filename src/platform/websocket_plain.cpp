#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "platform/websocket_streams.hpp"

namespace platform::ws::detail {

Task<std::shared_ptr<Connection::Impl>> connect_plain(Target target, HeaderList headers, Options options) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  websocket::response_type response;
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
  beast::get_lowest_layer(*ws).expires_after(std::chrono::milliseconds(options.handshake_timeout_ms));
  co_await beast::get_lowest_layer(*ws).async_connect(target.endpoints,
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("connecting to " + target.authority + " failed", ec);
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  co_await ws->async_handshake(response, target.authority, target.path,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("the WebSocket handshake with " + target.authority + " failed", ec);
  beast::get_lowest_layer(*ws).expires_never();
  set_options(*ws, options, beast::role_type::client);
  auto impl = std::make_shared<StreamImpl<beast::tcp_stream>>(std::move(ws));
  impl->handshake_headers = headers_of(response);
  co_return impl;
}

Task<std::shared_ptr<Connection::Impl>> accept_plain(tcp::socket socket, Options options) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
  co_await beast::http::async_read(ws->next_layer(), buffer, request,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("reading the upgrade request failed", ec);
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("accepting the WebSocket upgrade failed", ec);
  set_options(*ws, options, beast::role_type::server);
  auto impl = std::make_shared<StreamImpl<beast::tcp_stream>>(std::move(ws));
  impl->handshake_headers = headers_of(request);
  co_return impl;
}

}  // namespace platform::ws::detail
