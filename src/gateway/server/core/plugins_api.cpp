// Read-only views of what the gateway loaded when it was built: the configured plugins (/v1/plugins,
// plugins.*), the registered channel extensions (/v1/extensions) and the agent workspace (/v1/workspace,
// workspace.get); and the dispatch of the memories, artifacts and these views. Extension descriptions hold
// the channel id, webhook path, WebSocket flag and methods only, never account settings.

#include <boost/json.hpp>
#include <utility>

#include "gateway/server/acp/api.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "internal/httpx/method.hpp"
#include "job/memory/records.hpp"
#include "platform/json/value.hpp"
#include "plugin/registry.hpp"
#include "workspace/workspace.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

boost::json::array strings_json(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

boost::json::object extension_json(std::string channel_id, std::string webhook_path, bool websocket,
                                   const std::vector<std::string>& methods) {
  return boost::json::object{{"channel_id", std::move(channel_id)},
                             {"webhook_path", std::move(webhook_path)},
                             {"supports_websocket", websocket},
                             {"allowed_methods", strings_json(methods)}};
}

}  // namespace

std::variant<std::string, ErrorShape> rpc_required_string_param(const RequestFrame& frame,
                                                                std::string_view key,
                                                                std::string_view label) {
  return acp_required_string_param(frame, key, label);
}

platform::Task<void> PluginsHttp::handle_list_plugins(ResponseWriter& writer) {
  co_await write_json_ok(writer, one_member("plugins", job::records_to_json(gateway_.plugins().list())));
}

platform::Task<void> PluginsHttp::handle_get_plugin(std::string id, ResponseWriter& writer) {
  auto record = gateway_.plugins().get(id);
  if (!record) throw http_error(404, "NotFound", "plugin_not_found", "Plugin not found: " + id);
  co_await write_json_ok(writer, one_member("plugin", record->to_json()));
}

platform::Task<void> PluginsHttp::handle_list_extensions(ResponseWriter& writer) {
  boost::json::array rows;
  for (const auto& info : gateway_.extension_registry().list_extensions())
    rows.push_back(
        extension_json(info.channel_id, info.webhook_path, info.supports_websocket, info.allowed_methods));
  co_await write_json_ok(writer, one_member("extensions", std::move(rows)));
}

platform::Task<void> PluginsHttp::handle_get_extension(std::string id, ResponseWriter& writer) {
  auto extension = gateway_.extension_registry().get(id);
  if (!extension) throw http_error(404, "NotFound", "extension_not_found", "Extension not found: " + id);
  co_await write_json_ok(
      writer,
      one_member("extension", extension_json(extension->id(), extension->webhook_path(),
                                             extension->supports_websocket(), extension->allowed_methods())));
}

platform::Task<void> PluginsHttp::handle_get_workspace(ResponseWriter& writer) {
  co_await write_json_ok(writer, one_member("workspace", gateway_.workspace().snapshot().to_json()));
}

ResponseFrame PluginsHttp::handle_plugins_list_method(const RequestFrame& frame) const {
  return ResponseFrame::success(
      frame.id, boost::json::object{{"plugins", job::records_to_json(gateway_.plugins().list())}});
}

ResponseFrame PluginsHttp::handle_plugins_get_method(const RequestFrame& frame) const {
  auto id = rpc_required_string_param(frame, "plugin_id", "Plugin lookup");
  if (const auto* error = std::get_if<ErrorShape>(&id)) return refuse(frame, error->code, error->message);
  auto record = gateway_.plugins().get(std::get<std::string>(id));
  if (!record) return refuse(frame, "plugin_not_found", "Plugin not found: " + std::get<std::string>(id));
  return ResponseFrame::success(frame.id, record->to_json());
}

ResponseFrame PluginsHttp::handle_workspace_get_method(const RequestFrame& frame) const {
  return ResponseFrame::success(frame.id, gateway_.workspace().snapshot().to_json());
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
