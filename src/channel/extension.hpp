#pragma once
// Hosting of channel extensions: the platform-neutral webhook request and response, the context with the
// gateway's services that an extension receives on registration, the neutral WebSocket records that pass
// between channels, the gateway's dialler and its client runtime, and the registry that routes webhook
// requests by path.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel/channel.hpp"
#include "platform/loop/async.hpp"

namespace channel {

// Header and query maps keep their entries in insertion order.
using FieldMap = std::vector<std::pair<std::string, std::string>>;

struct ExtensionRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  FieldMap headers;
  std::string body;  // bytes
  FieldMap query;

  // The first value of that query parameter.
  std::optional<std::string> query_param(std::string_view name) const;
  // The body as one JSON value; raises ExtensionError "Invalid UTF-8 in request body" or "Invalid JSON in
  // request body".
  boost::json::value json() const;
};

struct ExtensionResponse {
  int status = 200;
  FieldMap headers;
  std::string body;

  static ExtensionResponse ok();
  static ExtensionResponse text(std::string_view text, int status = 200);
  static ExtensionResponse json(const boost::json::value& value, int status = 200);
  static ExtensionResponse bad_request(std::string_view message);
  static ExtensionResponse internal_error(std::string_view message);
};

struct LoggerFuncs {
  std::function<void(const std::string&)> info, warn, error, debug;
};

// ---- WebSocket records ----

struct WebSocketClientSpec {
  std::string id;
  std::string label;
  std::int64_t reconnect_delay_ms = 0;
  // Keeps the label, or uses the id when the label is empty or blank.
  static WebSocketClientSpec create(std::string id, std::string label, std::int64_t reconnect_delay_ms);
};

struct WebSocketDialRequest {
  std::string client_id;
  std::string channel_id;
  boost::json::value metadata;  // the dialler reads "url" and "headers"
};

struct WebSocketConnection {
  using MessageCallback = std::function<platform::Task<void>(std::string)>;
  std::string id;
  std::function<void(std::string)> send_fn;
  // Sends the bytes as a binary message whatever they hold (a binary codec's frames); unset: send_fn.
  std::function<void(std::string)> send_binary_fn;
  std::function<void()> close_fn;
  std::function<void(MessageCallback)> on_message_fn;
  std::function<void(std::function<void()>)> on_close_fn;

  void send(std::string bytes) const { send_fn(std::move(bytes)); }
  void send_binary(std::string bytes) const {
    send_binary_fn ? send_binary_fn(std::move(bytes)) : send_fn(std::move(bytes));
  }
  void close() const { close_fn(); }
  void on_message(MessageCallback callback) const { on_message_fn(std::move(callback)); }
  void on_close(std::function<void()> callback) const { on_close_fn(std::move(callback)); }
};

struct WebSocketManagedConnection {
  WebSocketConnection connection;
  std::function<platform::Task<void>()> wait_until_closed_fn;
  platform::Task<void> wait_until_closed() const { return wait_until_closed_fn(); }
};

// A managed connection, or an error text.
using DialResult = std::variant<WebSocketManagedConnection, std::string>;

struct WebSocketClientConnector {
  std::function<platform::Task<DialResult>(WebSocketDialRequest)> connect_fn;
  platform::Task<DialResult> connect(WebSocketDialRequest request) const {
    return connect_fn(std::move(request));
  }
};

struct WebSocketClientRegistration {
  WebSocketClientSpec spec;
  std::function<platform::Task<DialResult>()> connect;
  std::function<void(WebSocketConnection)> on_connected;
  std::optional<LoggerFuncs> logger;
};

struct WebSocketClientRuntimeCommand {
  struct Upsert {
    WebSocketClientRegistration registration;
  };
  struct Remove {
    std::string client_id;
  };
  struct StopAll {};
  std::variant<Upsert, Remove, StopAll> command;
};

// The handle channels use to give commands to the gateway's WebSocket client runtime: each call puts one
// command on the runtime's unbounded queue and returns at once; the runtime carries them out in order.
class WebSocketClientRuntime {
 public:
  using CommandQueue = platform::Queue<WebSocketClientRuntimeCommand>;
  explicit WebSocketClientRuntime(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}

  void upsert(WebSocketClientRegistration registration) const;
  void remove(std::string client_id) const;
  void stop_all() const;
  const std::shared_ptr<CommandQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<CommandQueue> queue_;
};

struct ExtensionContext {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::shared_ptr<MessageHandler> message_handler;
  std::string home;
  std::string cwd;
  std::optional<LoggerFuncs> logger;
  std::optional<WebSocketClientConnector> connector;
  std::optional<WebSocketClientRuntime> runtime;
};

// "http://127.0.0.1:" + port.
std::string gateway_base_url(int port);

// ---- registry ----

struct ExtensionInfo {
  std::string channel_id;
  std::string webhook_path;
  bool supports_websocket = false;
  std::vector<std::string> allowed_methods;
  ChannelDockConfig dock_config;
};

class ExtensionRegistry {
 public:
  // Stores the extension under its id and its webhook path, then calls its on_register. Raises
  // ExtensionError when the path is held by another channel id (nothing changes then).
  void register_with_context(const std::shared_ptr<ChannelExtension>& extension, ExtensionContext context);
  std::shared_ptr<ChannelExtension> get(const std::string& channel_id) const;
  std::shared_ptr<ChannelExtension> get_by_path(const std::string& path) const;
  bool has_path(const std::string& path) const;
  // The extension's answer; "No extension registered for path: <path>" (ExtensionError) when none.
  platform::Task<ExtensionResponse> handle_webhook(std::string path, ExtensionRequest request) const;
  // The extension's refusal before the body is read (ChannelExtension::refuse_before_body); none when it
  // has none or no extension holds the path.
  std::optional<ExtensionResponse> check_before_body(const std::string& path,
                                                     const ExtensionRequest& request) const;
  std::vector<ExtensionInfo> list_extensions() const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<ChannelExtension>>> extensions_;
  std::vector<std::pair<std::string, std::string>> webhook_paths_;  // path -> channel id
};

}  // namespace channel
