#include <boost/asio/this_coro.hpp>

#include "platform/websocket_streams.hpp"

namespace platform::ws::detail {

Task<std::shared_ptr<Connection::Impl>> connect_plain(Target target, HeaderList headers, Options options) {
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(co_await asio::this_coro::executor);
  co_await connect_transport(ws.get(), &target, options);
  co_return co_await client_handshake(std::move(ws), std::move(target), std::move(headers), options);
}

Task<std::shared_ptr<Connection::Impl>> accept_plain(tcp::socket socket, Options options) {
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
  co_return co_await server_handshake(std::move(ws), options);
}

}  // namespace platform::ws::detail
