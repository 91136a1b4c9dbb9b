// The operator's control of the chat channels: channels.list/get/configure/start/stop over RPC and the
// /v1/channels routes. A change goes to the registry first and is recorded in the channel state store only
// when the registry took it, so the next start applies it again. Docks carry no account settings, so no
// answer here holds a secret.

#include <boost/json.hpp>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): the gateway methods run while the gateway's shared owner
// holds it, and handlers while the server owns the request and the writer.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

const boost::json::string* string_member(const boost::json::value& params, std::string_view name) {
  const auto* o = params.if_object();
  const auto* v = o ? o->if_contains(name) : nullptr;
  return v ? v->if_string() : nullptr;
}

bool has_member(const boost::json::value& params, std::string_view name) {
  const auto* o = params.if_object();
  return o && o->contains(name);
}

boost::json::array docks_json(const std::vector<channel::ChannelDock>& docks) {
  boost::json::array out;
  for (const auto& dock : docks) out.push_back(dock.to_json());
  return out;
}

}  // namespace

std::variant<RequestFrame, ErrorShape> parse_http_channel_configure_params(const std::string& channel_id,
                                                                           const boost::json::value& body) {
  if (!body.is_object())
    return ErrorShape::make("invalid_params", "Channel configure body must be a JSON object");
  boost::json::object params{{"channel_id", channel_id}, {"config", body}};
  return RequestFrame{"http:channels.configure:" + channel_id, "channels.configure", std::move(params)};
}

std::variant<RequestFrame, ErrorShape> parse_http_channel_start_params(const std::string& channel_id,
                                                                       const boost::json::value& body) {
  if (!body.is_object())
    return ErrorShape::make("invalid_params", "Channel start body must be a JSON object");
  const auto* account = string_member(body, "account_id");
  if (account == nullptr || !has_member(body, "config"))
    return ErrorShape::make("invalid_params", "Channel start body must include account_id and config");
  boost::json::object params{
      {"channel_id", channel_id}, {"account_id", *account}, {"config", body.get_object().at("config")}};
  return RequestFrame{"http:channels.start:" + channel_id + ":" + std::string(*account), "channels.start",
                      std::move(params)};
}

std::variant<RequestFrame, ErrorShape> parse_http_channel_stop_params(const std::string& channel_id,
                                                                      const boost::json::value& body) {
  if (!body.is_object()) return ErrorShape::make("invalid_params", "Channel stop body must be a JSON object");
  const auto* account = string_member(body, "account_id");
  if (account == nullptr)
    return ErrorShape::make("invalid_params", "Channel stop body must include account_id");
  boost::json::object params{{"channel_id", channel_id}, {"account_id", *account}};
  return RequestFrame{"http:channels.stop:" + channel_id + ":" + std::string(*account), "channels.stop",
                      std::move(params)};
}

ResponseFrame ChatHttp::channels_list_method(const RequestFrame& frame) const {
  return ResponseFrame::success(
      frame.id, boost::json::object{{"channels", docks_json(gateway_.channel_registry().list_channels())}});
}

ResponseFrame ChatHttp::channels_get_method(const RequestFrame& frame) const {
  if (!frame.params) return refuse(frame, "missing_params", "Missing channel_id parameter");
  const auto* id = string_member(*frame.params, "channel_id");
  if (id == nullptr)
    return refuse(frame, "invalid_params", "Channel lookup params must be an object with channel_id");
  if (auto dock = gateway_.channel_registry().get_dock(std::string(*id)))
    return ResponseFrame::success(frame.id, dock->to_json());
  return refuse(frame, "channel_not_found", "Channel not found: " + std::string(*id));
}

platform::Task<ResponseFrame> ChatHttp::channels_configure(const RequestFrame& frame) {
  if (!frame.params) co_return refuse(frame, "missing_params", "Missing configuration parameters");
  const auto* id = string_member(*frame.params, "channel_id");
  if (id == nullptr) co_return refuse(frame, "missing_channel_id", "Missing channel_id in params");
  if (!has_member(*frame.params, "config"))
    co_return refuse(frame, "missing_config", "Missing config in params");
  channel::ChannelConfig config;
  try {
    config = channel::ChannelConfig::from_json(frame.params->get_object().at("config"));
  } catch (const platform::json::DecodeError& e) {
    co_return refuse(frame, "invalid_config", "Invalid config: " + channel::config_problem_text(e));
  }
  const std::string channel_id(*id);
  // An account the channel cannot read would be stored as a disabled, empty one: refused instead.
  if (auto target = gateway_.channel_manager().registry().get(channel_id))
    for (const auto& [account_id, settings] : config.accounts)
      if (auto problem = target->account_config_problem(settings))
        co_return refuse(frame, "invalid_config",
                         "Invalid config: account \"" + std::string(account_id) + "\": " + *problem);
  auto configured = gateway_.channel_manager().configure_channel(channel_id, config);
  if (!configured.ok())
    co_return refuse(frame, "configure_failed",
                     "Failed to configure channel: " + configured.error().display());
  co_await gateway_.channel_state().save_config(channel_id, std::move(config));
  co_return ResponseFrame::success(frame.id,
                                   boost::json::object{{"status", "configured"}, {"channel_id", channel_id}});
}

platform::Task<ResponseFrame> ChatHttp::channels_start_or_stop(const RequestFrame& frame, bool start) {
  if (!frame.params) co_return refuse(frame, "missing_params", "Missing parameters");
  const auto* id = string_member(*frame.params, "channel_id");
  if (id == nullptr) co_return refuse(frame, "missing_channel_id", "Missing channel_id in params");
  const auto* account = string_member(*frame.params, "account_id");
  if (account == nullptr) co_return refuse(frame, "missing_account_id", "Missing account_id in params");
  if (start && !has_member(*frame.params, "config"))
    co_return refuse(frame, "missing_config", "Missing config in params");
  const std::string channel_id(*id);
  const std::string account_id(*account);
  boost::json::value config = start ? frame.params->get_object().at("config") : boost::json::object();
  auto done = start ? co_await gateway_.channel_manager().start_channel(channel_id, account_id, config)
                    : co_await gateway_.channel_manager().stop_channel(channel_id, account_id);
  if (!done.ok())
    co_return start ? refuse(frame, "start_failed", "Failed to start channel: " + done.error().display())
                    : refuse(frame, "stop_failed", "Failed to stop channel: " + done.error().display());
  co_await gateway_.channel_state().save_account_runtime(channel_id, account_id, std::move(config), start);
  co_return ResponseFrame::success(frame.id, boost::json::object{{"status", start ? "started" : "stopped"},
                                                                 {"channel_id", channel_id},
                                                                 {"account_id", account_id}});
}

platform::Task<void> ChatHttp::handle_list_channels(ResponseWriter& writer) {
  boost::json::object body;
  body.emplace("channels", docks_json(gateway_.channel_manager().registry().list_channels()));
  co_await write_json_ok(writer, body);
}

platform::Task<void> ChatHttp::handle_get_channel(std::string id, ResponseWriter& writer) {
  auto dock = gateway_.channel_manager().registry().get_dock(id);
  if (!dock) throw http_error(404, "NotFound", "channel_not_found", "Channel not found: " + id);
  boost::json::object body;
  body.emplace("channel", dock->to_json());
  co_await write_json_ok(writer, body);
}

platform::Task<void> ChatHttp::handle_channel_action(Request& request, std::string id, std::string action,
                                                     ResponseWriter& writer) {
  const auto value = co_await gateway_.read_json_request_body(request);
  auto frame = action == "configure" ? parse_http_channel_configure_params(id, value)
               : action == "start"   ? parse_http_channel_start_params(id, value)
                                     : parse_http_channel_stop_params(id, value);
  if (const auto* error = std::get_if<ErrorShape>(&frame)) throw bad_request(*error);
  const auto& call = std::get<RequestFrame>(frame);
  const ResponseFrame reply = action == "configure"
                                  ? co_await channels_configure(call)
                                  : co_await channels_start_or_stop(call, action == "start");
  co_await gateway_.send_response(writer, reply);
}

platform::Task<void> ChatHttp::restore_channel_runtime() {
  co_await gateway_.channel_manager().restore_states(gateway_.logger(),
                                                     gateway_.channel_state().list_states());
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
