/*
 * Builds webhook responses, reads webhook requests, queues commands for WebSocket clients and
 * keeps the registry that leads a webhook path to its extension. The registry holds two lists:
 * extensions by channel id, and paths that name a channel id. A request goes from path to id to
 * extension, so replacing an extension under its id redirects its paths as well. check_before_body
 * asks the extension for an early refusal and handle_webhook delivers the request.
 */
#include "channel/extension.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

namespace channel {

namespace json = boost::json;

std::optional<std::string> ExtensionRequest::query_param(std::string_view name) const {
  // The first match wins when a name is repeated. Names are compared exactly, and a parameter with
  // an empty value is still found.
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

json::value ExtensionRequest::json() const {
  // Checked before parsing, so a badly encoded body gets its own message instead of a general JSON
  // error.
  if (!platform::utf::is_valid(body)) throw ExtensionError("Invalid UTF-8 in request body");
  try {
    return platform::json::parse(body);
  } catch (const platform::json::ParseError&) {
    // Turned into the extension layer's own error type, so callers need not know the parser's
    // exceptions.
    throw ExtensionError("Invalid JSON in request body");
  }
}

ExtensionResponse ExtensionResponse::ok() { return ExtensionResponse{200, {}, "OK"}; }

ExtensionResponse ExtensionResponse::text(std::string_view text, int status) {
  return ExtensionResponse{status, {{"Content-Type", "text/plain"}}, std::string(text)};
}

ExtensionResponse ExtensionResponse::json(const json::value& value, int status) {
  return ExtensionResponse{status, {{"Content-Type", "application/json"}}, platform::json::write(value)};
}

ExtensionResponse ExtensionResponse::bad_request(std::string_view message) {
  return ExtensionResponse{400, {}, std::string(message)};
}

ExtensionResponse ExtensionResponse::internal_error(std::string_view message) {
  return ExtensionResponse{500, {}, std::string(message)};
}

WebSocketClientSpec WebSocketClientSpec::create(std::string id, std::string label,
                                                std::int64_t reconnect_delay_ms) {
  // Must come before id is moved from in the next statement, or the label would be taken from a
  // moved-from string.
  if (platform::utf::is_blank(label)) label = id;
  return WebSocketClientSpec{std::move(id), std::move(label), reconnect_delay_ms};
}

void WebSocketClientRuntime::upsert(WebSocketClientRegistration registration) const {
  // Only queues the command: the caller gets no result and cannot tell from the return that the
  // client is connected.
  queue_->push({WebSocketClientRuntimeCommand::Upsert{std::move(registration)}});
}

void WebSocketClientRuntime::remove(std::string client_id) const {
  queue_->push({WebSocketClientRuntimeCommand::Remove{std::move(client_id)}});
}

void WebSocketClientRuntime::stop_all() const { queue_->push({WebSocketClientRuntimeCommand::StopAll{}}); }

std::string gateway_base_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// ---- registry ----

void ExtensionRegistry::register_with_context(const std::shared_ptr<ChannelExtension>& extension,
                                              ExtensionContext context) {
  std::string id = extension->id();
  std::string path = extension->webhook_path();
  // The path is checked before anything is changed, so a throw leaves both lists as they were and
  // on_register uncalled. Another channel's path is refused, the channel's own is not: "weixin"
  // cannot take a path held by "feishu", but "feishu" can register it again.
  auto held = std::find_if(webhook_paths_.begin(), webhook_paths_.end(),
                           [&](const auto& e) { return e.first == path; });
  if (held != webhook_paths_.end() && held->second != id)
    throw ExtensionError("Webhook path '" + path + "' is already registered by channel '" + held->second +
                         "'");
  auto known =
      std::find_if(extensions_.begin(), extensions_.end(), [&](const auto& e) { return e.first == id; });
  // A known id keeps its position and gets the new extension, so the list holds one entry per id.
  if (known != extensions_.end())
    known->second = extension;
  else
    extensions_.emplace_back(id, extension);
  // held is still valid here, since only the other list has changed since the search.
  if (held == webhook_paths_.end()) webhook_paths_.emplace_back(path, id);
  // Comes last, so that the extension can already be found by id and path while its hook runs.
  extension->on_register(std::move(context));
}

std::shared_ptr<ChannelExtension> ExtensionRegistry::get(const std::string& channel_id) const {
  for (const auto& [id, extension] : extensions_)
    if (id == channel_id) return extension;
  return nullptr;
}

std::shared_ptr<ChannelExtension> ExtensionRegistry::get_by_path(const std::string& path) const {
  for (const auto& [p, id] : webhook_paths_)
    if (p == path) return get(id);
  return nullptr;
}

bool ExtensionRegistry::has_path(const std::string& path) const {
  return std::any_of(webhook_paths_.begin(), webhook_paths_.end(),
                     [&](const auto& e) { return e.first == path; });
}

platform::Task<ExtensionResponse> ExtensionRegistry::handle_webhook(std::string path,
                                                                    ExtensionRequest request) const {
  // The shared_ptr lives in the coroutine frame and keeps the extension alive while its handler is
  // suspended, even if the registry replaces it meanwhile.
  std::shared_ptr<ChannelExtension> extension = get_by_path(path);
  if (!extension) throw ExtensionError("No extension registered for path: " + path);
  co_return co_await extension->handle_webhook(std::move(request));
}

bool ChannelExtension::refuse_before_body(const ExtensionRequest&, ExtensionResponse&) const { return false; }

std::optional<ExtensionResponse> ExtensionRegistry::check_before_body(const std::string& path,
                                                                      const ExtensionRequest& request) const {
  std::shared_ptr<ChannelExtension> extension = get_by_path(path);
  // No refusal for an unknown path either; handle_webhook is where that becomes an error.
  if (!extension) return std::nullopt;
  ExtensionResponse refusal;
  // What the hook wrote into refusal counts only if it returned true, and is dropped otherwise.
  if (!extension->refuse_before_body(request, refusal)) return std::nullopt;
  return refusal;
}

std::vector<ExtensionInfo> ExtensionRegistry::list_extensions() const {
  std::vector<ExtensionInfo> out;
  // Entries come in order of first registration, with details asked from each extension at the
  // time of the call.
  for (const auto& [id, extension] : extensions_) {
    ExtensionInfo info;
    info.channel_id = extension->id();
    info.webhook_path = extension->webhook_path();
    info.supports_websocket = extension->supports_websocket();
    info.allowed_methods = extension->allowed_methods();
    info.dock_config = extension->dock_config();
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace channel
