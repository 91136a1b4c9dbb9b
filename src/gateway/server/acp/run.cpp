// Runs in ACP sessions: the run request answered "accepted" at once (or replayed from the idempotency cache),
// the backend run in the background, and the settlement of the cache entry, the session and the run.

#include <exception>
#include <utility>

#include "acp/launch.hpp"
#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

platform::Task<void> AcpHttp::handle_acp_sessions_run_method(const RequestFrame& frame,
                                                             ResponseWriter& writer) {
  auto decoded = acp_frame_params(frame, "ACP run", decode_acp_session_run_params);
  if (auto* refusal = std::get_if<ResponseFrame>(&decoded)) {
    co_await gateway_.send_response(writer, *refusal);
    co_return;
  }
  auto params = std::get<AcpSessionRunParams>(std::move(decoded));
  auto session = gateway_.acp_runtime().get_session(params.session_id);
  if (!session) {
    co_await gateway_.send_response(
        writer, refuse(frame, "session_not_found", "ACP session not found: " + params.session_id));
    co_return;
  }
  auto target = gateway_.acp_runtime().get_target(session->target_id);
  if (!target) {
    co_await gateway_.send_response(
        writer, refuse(frame, "target_not_found", "ACP target not found: " + session->target_id));
    co_return;
  }
  const std::string run_id = params.run_id ? *params.run_id : gateway_.new_uuid();
  const std::string key = params.idempotency_key.value_or(run_id);

  // A finished run under this key is answered from the cache and starts nothing.
  if (const auto* entry = gateway_.dedupe().get(key)) {
    co_await gateway_.send_response(
        writer, replay_frame(frame.id, *entry, "acp_backend_failed", "ACP backend failed"));
    co_return;
  }

  auto metadata = merged_acp_linkage_metadata(session->metadata, params.metadata);
  auto planned = acp::prepare_launch_plan(*target, *session,
                                          acp::new_run_request(params.message, params.run_id, params.model,
                                                               params.cwd, params.idempotency_key, metadata));
  if (auto* error = std::get_if<acp::LaunchError>(&planned)) {
    co_await gateway_.send_response(writer, refuse(frame, "launch_plan_failed", error->text));
    co_return;
  }
  auto plan = std::get<acp::AcpLaunchPlan>(std::move(planned));
  auto stored = acp::new_run_request(params.message, run_id, params.model, params.cwd, key, metadata);

  auto run = co_await gateway_.acp_runtime().start_run(run_id, *session, *target, stored.to_json(),
                                                       plan.to_json(), protocol::low32(gateway_.now_ms()));
  acp::AcpSession running = *session;
  try {
    running = co_await gateway_.acp_runtime().set_session_status(session->id, "running",
                                                                 protocol::low32(gateway_.now_ms()));
  } catch (const acp::AcpError&) {
    // A refusal leaves the session of the lookup in the reply.
    running = *session;
  }

  protocol::AgentAcceptedPayload accepted{run_id, "accepted", protocol::low32(gateway_.now_ms())};
  boost::json::object payload;
  payload.emplace("status", "accepted");
  payload.emplace("session", running.to_json());
  payload.emplace("run", run.to_json());
  payload.emplace("accepted", accepted.to_json());
  payload.emplace("target", target->to_json());
  payload.emplace("plan", plan.to_json());
  // The reply is complete before the backend starts. The run is carried by the gateway's root group rather
  // than by this request, whose task ends with its connection, and is the group's before the reply goes
  // out: a client that has read "accepted" and gone away must not stop the run.
  co_await gateway_.answer_and_run_detached(
      Gateway::send_whole_response(writer, ResponseFrame::success(frame.id, std::move(payload))),
      execute_acp_agent_async(run_id, session->id, std::move(plan), std::move(stored), key), "ACP run");
}

platform::Task<void> AcpHttp::execute_acp_agent_async(std::string run_id, std::string session_id,
                                                      acp::AcpLaunchPlan plan, acp::AcpRunRequest request,
                                                      std::string idempotency_key) {
  auto answer = co_await execute_managed_acp_process(run_id, std::move(plan), std::move(request));
  if (auto* failure = std::get_if<std::string>(&answer)) {
    gateway_.dedupe().insert(
        idempotency_key, DedupeEntry{protocol::low32(gateway_.now_ms()), false, std::nullopt,
                                     stored_error_text(acp_run_error_shape("acp_backend_failed", *failure))});
    co_await finalize_acp_session_after_run(session_id, "failed", protocol::low32(gateway_.now_ms()),
                                            *failure);
    co_await gateway_.acp_runtime().finish_run(run_id, "failed", protocol::low32(gateway_.now_ms()),
                                               std::nullopt, *failure);
    co_return;
  }
  auto& outcome = std::get<AcpProcessOutcome>(answer);
  const std::int32_t at = protocol::low32(gateway_.now_ms());
  protocol::Json result = outcome.result;
  if (outcome.status == "completed") {
    gateway_.dedupe().insert(idempotency_key, DedupeEntry{at, true, result, std::nullopt});
    co_await finalize_acp_session_after_run(session_id, "completed", at, std::nullopt);
    co_await gateway_.acp_runtime().finish_run(run_id, "completed", at, result, std::nullopt);
    co_return;
  }
  const bool failed = outcome.status == "failed";
  const std::string code = failed ? "acp_backend_failed" : "acp_run_cancelled";
  const std::string message =
      outcome.error.value_or(failed ? "ACP backend failed" : std::string(kAcpRunCancelled));
  gateway_.dedupe().insert(
      idempotency_key, DedupeEntry{at, false, result, stored_error_text(acp_run_error_shape(code, message))});
  co_await finalize_acp_session_after_run(session_id, outcome.status, at, outcome.error);
  co_await gateway_.acp_runtime().finish_run(run_id, outcome.status, at, result, outcome.error);
}

platform::Task<void> AcpHttp::finalize_acp_session_after_run(std::string session_id, std::string run_status,
                                                             std::int32_t at,
                                                             std::optional<std::string> error) {
  auto session = gateway_.acp_runtime().get_session(session_id);
  if (!session) co_return;
  try {
    if (session->status == "detaching") {
      co_await gateway_.acp_runtime().delete_session(session_id);
    } else if (session->status == "resetting") {
      co_await gateway_.acp_runtime().reset_session(session_id, at);
    } else if (run_status == "failed") {
      co_await gateway_.acp_runtime().set_session_status(session_id, "failed", at, std::move(error));
    } else {
      co_await gateway_.acp_runtime().set_session_status(session_id, "attached", at, std::nullopt);
    }
  } catch (const acp::AcpError&) {
    // The runtime's refusal (a session that went away meanwhile) is dropped: the run is still recorded.
    session.reset();
  }
}

platform::Task<void> AcpHttp::handle_run_acp_session(Request& request, ResponseWriter& writer) {
  const auto id = path_id_between(request.path, "/v1/acp/sessions/", "/run");
  if (!id) throw http_error(400, "BadRequest", "missing_session_id", "Missing ACP session id in path");
  auto value =
      parse_request_json(co_await gateway_.read_body(request), "invalid_json", "Invalid ACP run payload: ");
  auto decoded =
      decode_acp_session_run_params(acp_session_run_payload_with_session_id(std::move(value), *id));
  if (auto* text = std::get_if<std::string>(&decoded))
    throw http_error(400, "BadRequest", "invalid_params", "Invalid ACP run params: " + *text);
  RequestFrame frame{gateway_.new_uuid(), "acp.sessions.run",
                     std::get<AcpSessionRunParams>(decoded).to_json()};
  co_await handle_acp_sessions_run_method(frame, writer);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
