// The plain connection: its connect and upgrade on either side, and reading, writing and closing over TCP
// with the end of the connection (see streams.hpp).
#include <boost/asio/this_coro.hpp>

#include "platform/websocket/streams.hpp"

namespace platform::ws::detail {

std::shared_ptr<Connection::Impl> make_stream_impl(std::unique_ptr<websocket::stream<PlainStream>> ws,
                                                   std::size_t max_message_bytes) {
  return std::make_shared<StreamImpl<PlainStream>>(std::move(ws), max_message_bytes);
}

Task<std::shared_ptr<Connection::Impl>> connect_plain(Target target, HeaderList headers, Options options) {
  auto ws = std::make_unique<websocket::stream<PlainStream>>(co_await connect_socket(&target, options));
  beast::get_lowest_layer(*ws).expires_after(std::chrono::milliseconds(options.handshake_timeout_ms));
  co_return co_await client_handshake(std::move(ws), std::move(target), std::move(headers), options);
}

Task<std::shared_ptr<Connection::Impl>> accept_plain(tcp::socket socket, Options options) {
  auto ws = std::make_unique<websocket::stream<PlainStream>>(std::move(socket));
  co_return co_await server_handshake(std::move(ws), options);
}

}  // namespace platform::ws::detail
