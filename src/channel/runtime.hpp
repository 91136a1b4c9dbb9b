#pragma once
// The managed WebSocket client runtime: keeps each registered client connected, reconnecting after every
// failed attempt and every ended connection with the client's fixed delay, until the client is removed.
// Each client runs in a task group of its own, so replacing or removing one never touches the others. Also
// the dialler the gateway puts into extension contexts, over internal::websocket::Client.

#include <memory>
#include <string>

#include "channel/extension.hpp"

namespace channel {

class WebSocketClientRuntimeManager {
 public:
  WebSocketClientRuntimeManager();
  // The handle on this manager's command queue.
  WebSocketClientRuntime controller() const;
  // Runs the command loop until cancelled (which ends every client).
  platform::Task<void> start();

 private:
  std::shared_ptr<WebSocketClientRuntime::CommandQueue> queue_;
};

// The connector over internal::websocket::Client: the dial request's metadata "url" (a string) and "headers"
// (an object of strings; anything else means none). Sends go out as text when the bytes are UTF-8, else as
// binary; the message callback is awaited per message; the close callback runs once.
WebSocketClientConnector websocket_client_connector();

}  // namespace channel
