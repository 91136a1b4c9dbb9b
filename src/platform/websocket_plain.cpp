// The plain connection: reading, writing and closing over TCP, and the end of the connection (see
// websocket_streams.hpp).
#include "platform/websocket_streams.hpp"

namespace platform::ws::detail {

std::shared_ptr<Connection::Impl> make_stream_impl(std::unique_ptr<websocket::stream<PlainStream>> ws,
                                                   std::size_t max_message_bytes) {
  return std::make_shared<StreamImpl<PlainStream>>(std::move(ws), max_message_bytes);
}

}  // namespace platform::ws::detail
