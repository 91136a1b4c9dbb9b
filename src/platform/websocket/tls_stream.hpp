#pragma once
// The TLS transport of the WebSocket connections (see streams.hpp): its stream type and the maker
// of its connection, which tls.cpp instantiates for the handshake units. Included after
// platform/websocket/streams.hpp, by the TLS units only.

#include <boost/beast/ssl/ssl_stream.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace platform::ws::detail {

using TlsStream = beast::ssl_stream<PlainStream>;

// The end of a TLS connection after the close frame (tls.cpp).
asio::awaitable<void> drain_and_close_tls(beast::role_type role, TlsStream& stream);

// Found by the WebSocket stream for its TLS transport, before the library's overload (it is the more
// special); declared here, so every unit that instantiates the stream finds the same one.
template <class Handler>
void async_teardown(beast::role_type role, TlsStream& stream, Handler&& handler) {
  asio::co_spawn(stream.get_executor(), drain_and_close_tls(role, stream),
                 [h = std::forward<Handler>(handler)](const std::exception_ptr&) mutable {
                   std::move(h)(boost::system::error_code());
                 });
}

// tls.cpp: the TLS connection over an open, upgraded stream.
std::shared_ptr<Connection::Impl> make_stream_impl(std::unique_ptr<websocket::stream<TlsStream>> ws,
                                                   std::size_t max_message_bytes);

}  // namespace platform::ws::detail
