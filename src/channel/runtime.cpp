/*
 * Turns upsert, remove and stop-all commands from one shared queue into a reconnect coroutine per
 * client id, and builds the connector that dials a WebSocket URL. The command loop and a client's
 * coroutine share a Control: the loop sets the stop flag, closes the connection and cancels the
 * group, while the coroutine checks the flag after its awaits. A connection from the connector
 * reaches its client through weak pointers, so the wait_until_closed closure is what keeps that
 * client alive and running.
 */
#include "channel/runtime.hpp"

#include <boost/json.hpp>
#include <map>

#include "internal/websocket/client.hpp"
#include "platform/text/utf.hpp"

namespace channel {

namespace json = boost::json;

namespace {

// State shared by the command loop and one run_websocket_client coroutine. The stop flag is never
// cleared: an upsert of a known id makes a new Control.
struct Control {
  bool stopped = false;
  std::optional<WebSocketConnection> connection;
  std::shared_ptr<platform::TaskGroup> group = std::make_shared<platform::TaskGroup>();
};

// The connection is copied out and the field emptied before close(), so a close callback that
// resets the field cannot destroy the object being closed. A second call finds no connection and
// closes nothing.
void stop_websocket_client(Control& control) {
  control.stopped = true;
  if (control.connection) {
    WebSocketConnection live = *control.connection;
    control.connection.reset();
    live.close();
  }
}

platform::Task<void> run_websocket_client(std::shared_ptr<Control> control, WebSocketClientRegistration reg) {
  while (!control->stopped) {
    DialResult result = co_await reg.connect();
    if (auto* error = std::get_if<std::string>(&result)) {
      if (reg.logger && reg.logger->warn)
        reg.logger->warn("WebSocket client " + reg.spec.label + " connect failed: " + *error);
    } else {
      WebSocketManagedConnection managed = std::get<WebSocketManagedConnection>(std::move(result));
      // A stop that came during the dial found no connection in the Control, so the new one has to
      // be closed here.
      if (control->stopped) {
        managed.connection.close();
        co_return;
      }
      control->connection = managed.connection;
      auto ended = std::make_shared<bool>(false);
      // Weak, because the Control holds the connection and a strong pointer in its close callback
      // could form a cycle.
      std::weak_ptr<Control> weak = control;
      managed.connection.on_close([ended, weak] {
        *ended = true;
        if (auto c = weak.lock()) c->connection.reset();
      });
      // Runs before the wait: with the connector below, the wait is what drives the client, so a
      // message callback set here is in place in time.
      if (reg.on_connected) reg.on_connected(managed.connection);
      (void)co_await platform::failure_of(managed.wait_until_closed());
      if (control->stopped) {
        managed.connection.close();
        control->connection.reset();
        co_return;
      }
      *ended = true;
      control->connection.reset();
    }
    if (control->stopped) co_return;
    co_await platform::sleep_ms(reg.spec.reconnect_delay_ms);
  }
}

platform::Task<void> deliver(WebSocketConnection::MessageCallback callback,
                             internal::websocket::Message message) {
  co_await callback(std::move(message.data));
}

// The parameter lives in the coroutine frame and keeps the client alive while it runs.
platform::Task<void> run_client(std::shared_ptr<internal::websocket::Client> client) {
  co_await client->run();
}

}  // namespace

WebSocketClientRuntimeManager::WebSocketClientRuntimeManager()
    : queue_(std::make_shared<WebSocketClientRuntime::CommandQueue>()) {}

WebSocketClientRuntime WebSocketClientRuntimeManager::controller() const {
  return WebSocketClientRuntime(queue_);
}

platform::Task<void> WebSocketClientRuntimeManager::start() {
  // After this copy the loop no longer touches the manager.
  std::shared_ptr<WebSocketClientRuntime::CommandQueue> queue = queue_;
  std::map<std::string, std::shared_ptr<Control>> controls;
  platform::TaskGroup all;  // owns the client groups' waiters; cancelled with this task
  // A stopped client's group is cancelled, which ends a sleep or a connect at once.
  auto stop = [](Control& c) {
    // Closing comes before cancelling: the connector's close function holds its client weakly and
    // would do nothing once cancellation had released it.
    stop_websocket_client(c);
    c.group->cancel();
  };
  try {
    while (true) {
      WebSocketClientRuntimeCommand command = co_await queue->pop();
      if (auto* upsert = std::get_if<WebSocketClientRuntimeCommand::Upsert>(&command.command)) {
        // Copied before the registration is moved into the coroutine below.
        std::string id = upsert->registration.spec.id;
        if (auto it = controls.find(id); it != controls.end()) stop(*it->second);
        auto control = std::make_shared<Control>();
        controls[id] = control;
        control->group->spawn_ignoring_failure(
            run_websocket_client(control, std::move(upsert->registration)));
        std::shared_ptr<platform::TaskGroup> group = control->group;
        // Waits for the group even after its Control has left the map. The group is a parameter,
        // not a capture, because the lambda object dies at the end of this statement while the
        // coroutine lives on.
        all.spawn_ignoring_failure([](std::shared_ptr<platform::TaskGroup> g) -> platform::Task<void> {
          co_await g->wait();
        }(group));
      } else if (auto* remove = std::get_if<WebSocketClientRuntimeCommand::Remove>(&command.command)) {
        if (auto it = controls.find(remove->client_id); it != controls.end()) {
          stop(*it->second);
          controls.erase(it);
        }
      } else {
        for (auto& [id, control] : controls) stop(*control);
        controls.clear();
      }
    }
  } catch (...) {
    // Clients run in their own groups, so ending this loop must stop them explicitly before the
    // exception goes on.
    for (auto& [id, control] : controls) stop(*control);
    throw;
  }
}

// ---- the dialler ----

WebSocketClientConnector websocket_client_connector() {
  return WebSocketClientConnector{[](WebSocketDialRequest request) -> platform::Task<DialResult> {
    const auto* metadata = request.metadata.if_object();
    const auto* url = metadata ? metadata->if_contains("url") : nullptr;
    if (!url || !url->is_string())
      co_return DialResult("WebSocket dial request " + request.client_id + " is missing metadata.url");
    internal::websocket::ClientConfig config{std::string(url->get_string()), {}};
    if (const auto* headers = metadata->if_contains("headers"); headers && headers->is_object()) {
      // All or nothing: {"A": "x", "B": 1} sends no headers at all, not just A.
      bool all_strings = true;
      for (const auto& h : headers->get_object()) all_strings = all_strings && h.value().is_string();
      if (all_strings)
        for (const auto& h : headers->get_object())
          config.headers.emplace_back(std::string(h.key()), std::string(h.value().get_string()));
    }
    std::shared_ptr<internal::websocket::Client> client;
    try {
      client = co_await internal::websocket::Client::connect(std::move(config));
    } catch (const internal::websocket::WebSocketClientError& e) {
      co_return DialResult(e.debug());
    }
    WebSocketConnection connection;
    connection.id = request.client_id;
    std::weak_ptr<internal::websocket::Client> weak = client;
    connection.send_fn = [weak](std::string bytes) {
      auto c = weak.lock();
      if (!c) return;
      if (platform::utf::is_valid(bytes))
        c->send_text(std::move(bytes));
      else
        c->send_binary(std::move(bytes));
    };
    connection.send_binary_fn = [weak](std::string bytes) {
      if (auto c = weak.lock()) c->send_binary(std::move(bytes));
    };
    connection.close_fn = [weak] {
      if (auto c = weak.lock()) c->close();
    };
    connection.on_message_fn = [weak](WebSocketConnection::MessageCallback callback) {
      if (auto c = weak.lock())
        c->set_on_message([callback = std::move(callback)](internal::websocket::Message m) {
          return deliver(callback, std::move(m));
        });
    };
    connection.on_close_fn = [weak](std::function<void()> callback) {
      if (auto c = weak.lock()) c->set_on_close(std::move(callback));
    };
    WebSocketManagedConnection managed{connection, [client] { return run_client(client); }};
    co_return DialResult(std::move(managed));
  }};
}

}  // namespace channel
