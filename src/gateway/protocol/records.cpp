#include "gateway/protocol/records.hpp"

#include <array>
#include <boost/json.hpp>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/jsonx/record.hpp"

namespace gateway::protocol {

namespace {

constexpr std::array<std::pair<std::string_view, ClientMode>, 4> kModes = {{{"Cli", ClientMode::Cli},
                                                                            {"Backend", ClientMode::Backend},
                                                                            {"Webchat", ClientMode::Webchat},
                                                                            {"Probe", ClientMode::Probe}}};
constexpr std::array<std::pair<std::string_view, ClientRole>, 2> kRoles = {
    {{"Operator", ClientRole::Operator}, {"Node", ClientRole::Node}}};

}  // namespace

std::int32_t low32(std::int64_t ms) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms)); }

Json client_mode_to_json(ClientMode mode) { return Json(internal::jsonx::enum_word(mode, kModes)); }
ClientMode client_mode_from_json(const Json& v, const Path& path) {
  return internal::jsonx::enum_from_words(v, path, "ClientMode", kModes);
}
Json client_role_to_json(ClientRole role) { return Json(internal::jsonx::enum_word(role, kRoles)); }
ClientRole client_role_from_json(const Json& v, const Path& path) {
  return internal::jsonx::enum_from_words(v, path, "ClientRole", kRoles);
}

}  // namespace gateway::protocol

// The records' JSON forms: members in write order; the missing order where it is not the table's.
namespace internal::jsonx {

namespace gp = gateway::protocol;
using ModeWords = Via<gp::client_mode_to_json, gp::client_mode_from_json>;
using RoleWords = Via<gp::client_role_to_json, gp::client_role_from_json>;

JSONX_RECORD_FORM(gp::ClientInfo, field("id", &R::id), field("display_name", &R::display_name),
                  field("version", &R::version), field("platform", &R::platform),
                  field<ModeWords>("mode", &R::mode));
JSONX_MISSING_ORDER(gp::ClientInfo, "mode", "id");

JSONX_RECORD_FORM(gp::AuthCredentials, field("token", &R::token), field("password", &R::password));

JSONX_RECORD_FORM(gp::ConnectParams, field("min_protocol", &R::min_protocol),
                  field("max_protocol", &R::max_protocol), field("client", &R::client),
                  field("auth", &R::auth), field<RoleWords>("role", &R::role), field("scopes", &R::scopes));
JSONX_MISSING_ORDER(gp::ConnectParams, "role", "min_protocol", "max_protocol", "client", "auth");

JSONX_RECORD_FORM(gp::ServerInfo, field("version", &R::version), field("commit", &R::commit),
                  field("host", &R::host), field("conn_id", &R::conn_id));

JSONX_RECORD_FORM(gp::Features, field("methods", &R::methods), field("events", &R::events));

JSONX_RECORD_FORM(gp::StateVersion, field("presence", &R::presence), field("health", &R::health));

JSONX_RECORD_FORM(gp::Snapshot, field("presence", &R::presence), field("health", &R::health),
                  field("state_version", &R::state_version));

JSONX_RECORD_FORM(gp::Policy, field("max_payload", &R::max_payload),
                  field("max_buffered_bytes", &R::max_buffered_bytes),
                  field("tick_interval_ms", &R::tick_interval_ms));
JSONX_MISSING_ORDER(gp::Policy, "tick_interval_ms", "max_payload", "max_buffered_bytes");

JSONX_RECORD_FORM(gp::HelloOk, field("protocol", &R::protocol), field("server", &R::server),
                  field("features", &R::features), field("snapshot", &R::snapshot),
                  field("policy", &R::policy));
JSONX_MISSING_ORDER(gp::HelloOk, "snapshot", "server", "protocol", "policy", "features");

JSONX_RECORD_FORM(gp::ErrorShape, field("code", &R::code), field("message", &R::message),
                  field("details", &R::details), field("retryable", &R::retryable),
                  field("retry_after_ms", &R::retry_after_ms));
JSONX_MISSING_ORDER(gp::ErrorShape, "message", "code");

JSONX_RECORD_FORM(gp::AgentParams, field("message", &R::message), field("session_key", &R::session_key),
                  field("cwd", &R::cwd), field("model", &R::model), field("provider", &R::provider),
                  field("run_id", &R::run_id), field("idempotency_key", &R::idempotency_key));

JSONX_RECORD_FORM(gp::AgentAcceptedPayload, field("run_id", &R::run_id), field("status", &R::status),
                  field("accepted_at", &R::accepted_at));
JSONX_MISSING_ORDER(gp::AgentAcceptedPayload, "status", "run_id", "accepted_at");

JSONX_RECORD_FORM(gp::AgentEventPayload, field("run_id", &R::run_id), field("kind", &R::kind),
                  field("delta", &R::delta), field("content", &R::content), field("usage", &R::usage));

JSONX_RECORD_FORM(gp::HealthPayload, field("status", &R::status), field("uptime_ms", &R::uptime_ms),
                  field("active_sessions", &R::active_sessions),
                  field("pending_requests", &R::pending_requests));
JSONX_MISSING_ORDER(gp::HealthPayload, "uptime_ms", "status", "pending_requests", "active_sessions");

JSONX_RECORD_FORM(gp::SessionInfo, field("session_id", &R::session_id), field("updated_at", &R::updated_at),
                  field("channel", &R::channel), field("model_override", &R::model_override),
                  field("provider_override", &R::provider_override));

JSONX_RECORD_FORM(gp::SessionsListPayload, field("sessions", &R::sessions));

}  // namespace internal::jsonx

namespace gateway::protocol {

JSONX_RECORD_CODECS(ClientInfo, AuthCredentials, ConnectParams, ServerInfo, Features, StateVersion, Snapshot,
                    Policy, HelloOk, ErrorShape, AgentParams, AgentAcceptedPayload, HealthPayload)
JSONX_RECORD_WRITERS(AgentEventPayload, SessionInfo, SessionsListPayload)

}  // namespace gateway::protocol
