// The RPC endpoint: request frames read from the body, the dispatch by method name, and the methods of the
// gateway's own state (connect, health, sessions, configuration).

#include <boost/json.hpp>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "internal/buildinfo/version.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/utf.hpp"
#include "trelmont/fsx/lock.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): the request, the writer and the frame belong to the HTTP
// request that awaits them, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

const std::vector<std::string>& supported_rpc_methods() {
  static const std::vector<std::string> methods = {
      "connect",
      "agent",
      "agent.wait",
      "sessions.list",
      "sessions.reset",
      "config.get",
      "config.set",
      "health",
      "runs.list",
      "runs.get",
      "artifacts.list",
      "artifacts.get",
      "workspace.get",
      "plugins.list",
      "plugins.get",
      "memories.list",
      "memories.get",
      "memories.create",
      "memories.search",
      "jobs.list",
      "jobs.get",
      "jobs.create",
      "jobs.update",
      "jobs.run",
      "jobs.cancel",
      "jobs.force_cancel",
      "jobs.runs.list",
      "jobs.runs.get",
      "jobs.ui.get",
      "jobs.ui.events",
      "jobs.ask",
      "channels.list",
      "channels.get",
      "channels.configure",
      "channels.start",
      "channels.stop",
      "acp.targets.list",
      "acp.targets.get",
      "acp.sessions.list",
      "acp.sessions.get",
      "acp.sessions.create",
      "acp.sessions.reset",
      "acp.sessions.run",
      "acp.runs.list",
      "acp.runs.get",
      "acp.runs.cancel",
      "acp.ui.get",
      "acp.ui.events",
  };
  return methods;
}

platform::Task<void> Gateway::send_response(ResponseWriter& writer, const ResponseFrame& frame) {
  co_await write_json_ok(writer, frame.to_json());
}

platform::Task<void> RpcHttp::handle_rpc(Request& request, ResponseWriter& writer) {
  const auto value = co_await gateway_.read_json_request_body(request);
  protocol::GatewayFrame frame;
  try {
    frame = protocol::parse_frame(value);
  } catch (const protocol::FrameError& e) {
    throw bad_request("invalid_frame", e.what());
  }
  auto* req = std::get_if<protocol::RequestFrame>(&frame);
  if (req == nullptr) throw bad_request("unexpected_frame", "Expected request frame");
  if (req->method != "connect") {
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ") ||
        !platform::digest::equal_constant_time(header->substr(7), gateway_.auth_token_)) {
      co_await gateway_.send_response(writer, refuse(*req, "unauthorized", "Invalid auth token"));
      co_return;
    }
  }
  // A method's failure that is no refusal of its own (a full disk, a store that cannot be written) is
  // answered as an error frame of this request, naming the cause, and logged once.
  std::exception_ptr failed;
  try {
    co_await handle_request_frame(*req, writer);
  } catch (const HttpError&) {
    throw;
  } catch (const trelmont::fsx::LockBusy&) {
    throw;  // the router answers it
  } catch (...) {
    if (writer.header_written() || platform::is_cancellation(std::current_exception())) throw;
    failed = std::current_exception();
  }
  if (!failed) co_return;
  const FailureAnswer answer = failure_answer(failed);
  co_await gateway_.logger_.error(
      "RPC " + req->method + " failed",
      {{"id", req->id}, {"status", answer.status}, {"error", platform::error_text(failed)}});
  co_await write_json_answer(
      writer, answer.status, answer.reason,
      ResponseFrame::failure(req->id, ErrorShape::make(answer.code, answer.message)).to_json());
}

platform::Task<void> RpcHttp::handle_request_frame(const protocol::RequestFrame& frame,
                                                   ResponseWriter& writer) {
  const auto& m = frame.method;
  if (m.starts_with("acp.") && co_await gateway_.acp_http().handle_acp_method(frame, writer)) co_return;
  if (m.starts_with("channels.") && co_await gateway_.chat_http().handle_channels_method(frame, writer))
    co_return;
  if (m.starts_with("jobs.") && co_await gateway_.jobs_http().handle_jobs_method(frame, writer)) co_return;
  if (co_await gateway_.data_http().handle_data_method(frame, writer)) co_return;
  if (co_await gateway_.runs_http().handle_agent_run_method(frame, writer)) co_return;
  ResponseFrame reply;
  if (m == "connect") {
    reply = connect_method(frame);
  } else if (m == "sessions.list") {
    reply = sessions_list_method(frame);
  } else if (m == "sessions.reset") {
    reply = co_await sessions_reset_method(frame);
  } else if (m == "config.get") {
    reply = config_get_method(frame);
  } else if (m == "config.set") {
    reply =
        refuse(frame, "not_supported", "config.set is not supported: the gateway's settings are read-only");
  } else if (m == "health") {
    reply = health_method(frame);
  } else {
    reply = refuse(frame, "method_not_found", "Method not found: " + m);
  }
  co_await gateway_.send_response(writer, reply);
}

ResponseFrame RpcHttp::connect_method(const protocol::RequestFrame& frame) {
  if (!frame.params) return refuse(frame, "missing_params", "Missing connect params");
  protocol::ConnectParams params;
  try {
    params = protocol::ConnectParams::from_json(*frame.params, {});
  } catch (const platform::json::DecodeError& e) {
    return refuse(frame, "invalid_params", "Invalid connect params: " + e.decode_text());
  }
  if (params.min_protocol > kProtocolVersion || params.max_protocol < kProtocolVersion) {
    auto error = ErrorShape::make("protocol_version_mismatch", "Protocol version mismatch. Server supports " +
                                                                   std::to_string(kProtocolVersion));
    boost::json::object details;
    details.emplace("min_client", params.min_protocol);
    details.emplace("max_client", params.max_protocol);
    details.emplace("server", kProtocolVersion);
    error.details = std::move(details);
    return ResponseFrame::failure(frame.id, std::move(error));
  }
  if (!params.auth.token) return refuse(frame, "unauthorized", "Auth token required");
  if (!platform::digest::equal_constant_time(*params.auth.token, gateway_.auth_token_))
    return refuse(frame, "unauthorized", "Invalid auth token");

  protocol::HelloOk hello;
  hello.protocol = kProtocolVersion;
  hello.server.version = internal::buildinfo::version().to_string();
  hello.server.conn_id = gateway_.uuids_.v4().to_string();
  hello.features.methods = supported_rpc_methods();
  hello.features.events = {"tick", "session_changed", "agent_started", "agent_completed"};
  hello.policy = protocol::Policy{kMaxPayload, kMaxBufferedBytes, kTickIntervalMs};
  return ResponseFrame::success(frame.id, hello.to_json());
}

ResponseFrame RpcHttp::health_method(const protocol::RequestFrame& frame) const {
  return ResponseFrame::success(frame.id, health_payload().to_json());
}

ResponseFrame RpcHttp::sessions_list_method(const protocol::RequestFrame& frame) const {
  protocol::SessionsListPayload list;
  for (const auto& [key, entry] : gateway_.sessions_.list()) {
    list.sessions.push_back(protocol::SessionInfo{entry.session_id, entry.updated_at, entry.channel,
                                                  entry.model_override, entry.provider_override});
  }
  return ResponseFrame::success(frame.id, list.to_json());
}

platform::Task<ResponseFrame> RpcHttp::sessions_reset_method(const protocol::RequestFrame& frame) {
  if (!frame.params) co_return refuse(frame, "missing_params", "Missing session_id");
  if (!frame.params->is_object()) co_return refuse(frame, "invalid_params", "Params must be an object");
  const auto* id = frame.params->get_object().if_contains("session_id");
  if (id == nullptr || !id->is_string()) co_return refuse(frame, "missing_session_id", "Missing session_id");
  const bool removed = co_await gateway_.sessions_.reset_and_save(std::string(id->get_string()));
  boost::json::object payload;
  payload.emplace("reset", removed);
  co_return ResponseFrame::success(frame.id, payload);
}

ResponseFrame RpcHttp::config_get_method(const protocol::RequestFrame& frame) const {
  boost::json::object payload;
  payload.emplace("home", gateway_.home_);
  payload.emplace("cwd", gateway_.cwd_);
  payload.emplace("port", gateway_.port_);
  return ResponseFrame::success(frame.id, payload);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
