// Resetting and detaching ACP sessions: at once when no local run is going, else the run is cancelled and
// the session marked "resetting" or "detaching" for the run's settlement to finish.

#include <utility>

#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "platform/json/value.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

constexpr std::string_view kResetRequested = "ACP session reset requested.";
constexpr std::string_view kDetachRequested = "ACP session detach requested.";

boost::json::object reset_payload(const acp::AcpSession& session) {
  boost::json::object out;
  out.emplace("status", session.status == "resetting" ? "resetting" : "reset");
  out.emplace("session", session.to_json());
  return out;
}

}  // namespace

platform::Task<std::variant<acp::AcpSession, std::string>> AcpHttp::request_acp_session_reset(
    acp::AcpSession session) {
  const auto at = protocol::low32(gateway_.now_ms());
  auto run = active_acp_run_for_session(session.id);
  if (!run) {
    std::string refusal;
    try {
      co_return co_await gateway_.acp_runtime().reset_session(session.id, at);
    } catch (const acp::AcpError& e) {
      refusal = e.message();
    }
    co_return refusal;
  }
  // The marks come before the signal: the run's settlement, which the signal sets off, must find them, and
  // must not be overwritten by them afterwards.
  acp::AcpSession kept = session;
  if (gateway_.acp_runtime().get_session(session.id))
    kept = co_await gateway_.acp_runtime().set_session_status(session.id, "resetting", at,
                                                              std::string(kResetRequested));
  co_return co_await cancel_marked_acp_run(run->id, std::string(kResetRequested), at, kept);
}

platform::Task<std::variant<acp::AcpSession, std::string>> AcpHttp::cancel_marked_acp_run(
    std::string run_id, std::string reason, acp::AcpTime at, acp::AcpSession kept) {
  // A backend that ended by itself meanwhile is being settled already, with the session's mark.
  if (!active_acp_processes_.contains(run_id)) co_return kept;
  if (gateway_.acp_runtime().get_run(run_id))
    co_await gateway_.acp_runtime().finish_run(run_id, "cancelling", at, std::nullopt, std::move(reason));
  if (!active_acp_processes_.contains(run_id)) co_return kept;
  auto cancelled = cancel_active_acp_run(run_id);
  if (auto* text = std::get_if<std::string>(&cancelled)) co_return *text;
  co_return kept;
}

platform::Task<void> AcpHttp::handle_acp_sessions_reset_method(const RequestFrame& frame,
                                                               ResponseWriter& writer) {
  auto id = acp_required_string_param(frame, "session_id", "ACP session reset");
  if (auto* error = std::get_if<ErrorShape>(&id)) {
    co_await gateway_.send_response(writer, ResponseFrame::failure(frame.id, std::move(*error)));
    co_return;
  }
  const auto& session_id = std::get<std::string>(id);
  auto session = gateway_.acp_runtime().get_session(session_id);
  if (!session) {
    co_await gateway_.send_response(
        writer, refuse(frame, "session_not_found", "ACP session not found: " + session_id));
    co_return;
  }
  auto answer = co_await request_acp_session_reset(*session);
  if (auto* text = std::get_if<std::string>(&answer)) {
    co_await gateway_.send_response(writer, refuse(frame, "session_reset_failed", *text));
    co_return;
  }
  co_await gateway_.send_response(
      writer, ResponseFrame::success(frame.id, reset_payload(std::get<acp::AcpSession>(answer))));
}

platform::Task<void> AcpHttp::handle_reset_acp_session(Request& request, ResponseWriter& writer) {
  auto id = path_id_between(request.path, "/v1/acp/sessions/", "/reset");
  if (!id) throw http_error(400, "BadRequest", "missing_session_id", "Missing ACP session id in path");
  auto session = gateway_.acp_runtime().get_session(*id);
  if (!session) throw http_error(404, "NotFound", "session_not_found", "ACP session not found: " + *id);
  auto answer = co_await request_acp_session_reset(*session);
  if (auto* text = std::get_if<std::string>(&answer))
    throw http_error(400, "BadRequest", "session_reset_failed", *text);
  co_await write_json_ok(writer, reset_payload(std::get<acp::AcpSession>(answer)));
}

platform::Task<void> AcpHttp::handle_detach_acp_session(Request& request, ResponseWriter& writer) {
  auto id = path_id_between(request.path, "/v1/acp/sessions/", "/detach");
  if (!id) throw http_error(400, "BadRequest", "missing_session_id", "Missing ACP session id in path");
  auto session = gateway_.acp_runtime().get_session(*id);
  if (!session) throw http_error(404, "NotFound", "session_not_found", "ACP session not found: " + *id);
  boost::json::object payload;
  auto run = active_acp_run_for_session(session->id);
  if (!run) {
    auto removed = co_await gateway_.acp_runtime().delete_session(session->id);
    if (!removed) throw http_error(404, "NotFound", "session_not_found", "ACP session not found: " + *id);
    payload.emplace("status", "detached");
    payload.emplace("session", removed->to_json());
  } else {
    // Marked before the signal, as a reset is.
    acp::AcpSession kept = *session;
    const auto at = protocol::low32(gateway_.now_ms());
    if (gateway_.acp_runtime().get_session(session->id))
      kept = co_await gateway_.acp_runtime().set_session_status(session->id, "detaching", at,
                                                                std::string(kDetachRequested));
    auto marked = co_await cancel_marked_acp_run(run->id, std::string(kDetachRequested), at, kept);
    if (auto* text = std::get_if<std::string>(&marked))
      throw http_error(400, "BadRequest", "detach_failed", *text);
    payload.emplace("status", "detaching");
    payload.emplace("session", kept.to_json());
    payload.emplace("run", run->to_json());
  }
  co_await write_json_ok(writer, payload);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
