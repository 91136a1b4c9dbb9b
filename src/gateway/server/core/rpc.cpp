// The RPC endpoint: request frames read from the body, the dispatch by method name, and the methods of the
// gateway's own state (connect, health, sessions, configuration).

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "internal/buildinfo/version.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/lock.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): the request, the writer and the frame belong to the HTTP
// request that awaits them, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

// Built from rpc_methods() on the first call and kept for the life of the process, so the returned
// reference stays valid and later calls do no work.
const std::vector<std::string>& supported_rpc_methods() {
  static const std::vector<std::string> methods = [] {
    std::vector<std::string> names;
    for (const auto& method : rpc_methods())
      if (method.listed) names.emplace_back(method.name);
    return names;
  }();
  return methods;
}

// Refusal frames go out through here just like successes, so a client has to read the frame to
// tell them apart. Only the failures caught in handle_rpc are written with a status of their own.
platform::Task<void> Gateway::send_response(ResponseWriter& writer, const ResponseFrame& frame) {
  co_await write_json_ok(writer, frame.to_json());
}

// Turns the body into a request frame, checks the bearer token, then hands the frame to
// handle_request_frame. Malformed input is thrown as an HTTP error, a bad token is answered with a
// refusal frame, and an unexpected failure of a method becomes an error frame carrying the
// request's id.
platform::Task<void> RpcHttp::handle_rpc(Request& request, ResponseWriter& writer) {
  const auto value = co_await gateway_.read_json_request_body(request);
  protocol::GatewayFrame frame;
  try {
    frame = protocol::parse_frame(value);
  } catch (const protocol::FrameError& e) {
    // Without a parsed frame there is no request id to answer under, so this is raised as an HTTP
    // error instead of a failure frame.
    throw bad_request("invalid_frame", e.what());
  }
  // Points into the local frame, which lives until this coroutine ends, so req stays valid across
  // the awaits below.
  auto* req = std::get_if<protocol::RequestFrame>(&frame);
  if (req == nullptr) throw bad_request("unexpected_frame", "Expected request frame");
  // The connect method is let through because its token travels in its params, where
  // connect_method checks it.
  if (req->method != "connect") {
    auto header = request.header("Authorization");
    // The prefix "Bearer " is 7 characters long, so "Bearer abc" compares "abc". The order of the
    // tests matters: substr runs only once the header is known to exist and to start with the
    // prefix, which is matched by exact case.
    if (!header || !header->starts_with("Bearer ") ||
        !platform::digest::equal_constant_time(header->substr(7), gateway_.auth_token())) {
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
    // Once the header is out, a second answer can no longer be sent on this writer, and a
    // cancellation has to keep unwinding instead of being reported as a failed method.
    if (writer.header_written() || platform::is_cancellation(std::current_exception())) throw;
    // A catch handler cannot co_await, so the exception is kept and then logged and answered after
    // the try block.
    failed = std::current_exception();
  }
  if (!failed) co_return;
  const FailureAnswer answer = failure_answer(failed);
  // Logged before the answer is written, so the cause is recorded even when that write fails.
  co_await gateway_.logger().error(
      "RPC " + req->method + " failed",
      {{"id", req->id}, {"status", answer.status}, {"error", platform::error_text(failed)}});
  co_await write_json_answer(
      writer, answer.status, answer.reason,
      ResponseFrame::failure(req->id, ErrorShape::make(answer.code, answer.message)).to_json());
}

// Looks the method up by exact name in the whole table, unlisted aliases included. It checks no
// token itself: handle_rpc has done so before calling it.
platform::Task<void> RpcHttp::handle_request_frame(const protocol::RequestFrame& frame,
                                                   ResponseWriter& writer) {
  const auto& methods = rpc_methods();
  const auto row = std::ranges::find(methods, std::string_view(frame.method), &RpcMethod::name);
  if (row == methods.end()) {
    co_await gateway_.send_response(writer,
                                    refuse(frame, "method_not_found", "Method not found: " + frame.method));
    co_return;
  }
  co_await row->handler(gateway_, frame, writer);
}

// The checks run in a fixed order: params present, params decodable, protocol version, then token.
// A client with both a wrong version and a wrong token is therefore told about the version.
ResponseFrame RpcHttp::connect_method(const protocol::RequestFrame& frame) {
  if (!frame.params) return refuse(frame, "missing_params", "Missing connect params");
  protocol::ConnectParams params;
  try {
    params = protocol::ConnectParams::from_json(*frame.params, {});
  } catch (const platform::json::DecodeError& e) {
    return refuse(frame, "invalid_params", "Invalid connect params: " + e.decode_text());
  }
  // The server's version must lie within the client's inclusive range. If it were 3, a client
  // offering 1 to 2 would fail on its maximum, one offering 4 to 5 on its minimum, and 3 to 3
  // would pass.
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
  // A missing and a wrong token share the code "unauthorized" and differ only in the message.
  if (!params.auth.token) return refuse(frame, "unauthorized", "Auth token required");
  if (!platform::digest::equal_constant_time(*params.auth.token, gateway_.auth_token()))
    return refuse(frame, "unauthorized", "Invalid auth token");

  protocol::HelloOk hello;
  hello.protocol = kProtocolVersion;
  hello.server.version = internal::buildinfo::version().to_string();
  hello.server.conn_id = gateway_.new_uuid();
  hello.features.methods = supported_rpc_methods();
  // This list is written by hand, unlike the methods above, which follow the RPC table; a new
  // event is announced only once it is added here.
  hello.features.events = {"tick", "session_changed", "agent_started", "agent_completed"};
  hello.policy = protocol::Policy{kMaxPayload, kMaxBufferedBytes, kTickIntervalMs};
  return ResponseFrame::success(frame.id, hello.to_json());
}

ResponseFrame RpcHttp::config_set_method(const protocol::RequestFrame& frame) const {
  return refuse(frame, "not_supported", "config.set is not supported: the gateway's settings are read-only");
}

ResponseFrame RpcHttp::health_method(const protocol::RequestFrame& frame) const {
  return ResponseFrame::success(frame.id, health_payload().to_json());
}

// Sends a summary of each entry in store order; messages, title, cwd and plan state are left out.
ResponseFrame RpcHttp::sessions_list_method(const protocol::RequestFrame& frame) const {
  protocol::SessionsListPayload list;
  for (const auto& [key, entry] : gateway_.sessions().list()) {
    list.sessions.push_back(protocol::SessionInfo{entry.session_id, entry.updated_at, entry.channel,
                                                  entry.model_override, entry.provider_override});
  }
  return ResponseFrame::success(frame.id, list.to_json());
}

// Each malformed shape of the params is refused before the store is touched.
platform::Task<ResponseFrame> RpcHttp::sessions_reset_method(const protocol::RequestFrame& frame) {
  if (!frame.params) co_return refuse(frame, "missing_params", "Missing session_id");
  if (!frame.params->is_object()) co_return refuse(frame, "invalid_params", "Params must be an object");
  const auto* id = frame.params->get_object().if_contains("session_id");
  if (id == nullptr || !id->is_string()) co_return refuse(frame, "missing_session_id", "Missing session_id");
  // An unknown session is no error: the answer is still a success, with "reset" false, and nothing
  // is saved.
  const bool removed = co_await gateway_.sessions().reset_and_save(std::string(id->get_string()));
  boost::json::object payload;
  payload.emplace("reset", removed);
  co_return ResponseFrame::success(frame.id, payload);
}

ResponseFrame RpcHttp::config_get_method(const protocol::RequestFrame& frame) const {
  boost::json::object payload;
  payload.emplace("home", gateway_.home());
  payload.emplace("cwd", gateway_.cwd());
  payload.emplace("port", gateway_.port());
  return ResponseFrame::success(frame.id, payload);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
