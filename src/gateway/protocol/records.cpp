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

template <>
struct RecordForm<gp::ClientInfo> {
  using R = gp::ClientInfo;
  static constexpr std::string_view name = "ClientInfo";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("display_name", &R::display_name), field("version", &R::version),
                 field("platform", &R::platform), field<ModeWords>("mode", &R::mode)};
  static constexpr std::array<std::string_view, 2> missing_order{"mode", "id"};
};

template <>
struct RecordForm<gp::AuthCredentials> {
  using R = gp::AuthCredentials;
  static constexpr std::string_view name = "AuthCredentials";
  static constexpr auto fields = std::tuple{field("token", &R::token), field("password", &R::password)};
};

template <>
struct RecordForm<gp::ConnectParams> {
  using R = gp::ConnectParams;
  static constexpr std::string_view name = "ConnectParams";
  static constexpr auto fields = std::tuple{field("min_protocol", &R::min_protocol),
                                            field("max_protocol", &R::max_protocol),
                                            field("client", &R::client),
                                            field("auth", &R::auth),
                                            field<RoleWords>("role", &R::role),
                                            field("scopes", &R::scopes)};
  static constexpr std::array<std::string_view, 5> missing_order{"role", "min_protocol", "max_protocol",
                                                                 "client", "auth"};
};

template <>
struct RecordForm<gp::ServerInfo> {
  using R = gp::ServerInfo;
  static constexpr std::string_view name = "ServerInfo";
  static constexpr auto fields = std::tuple{field("version", &R::version), field("commit", &R::commit),
                                            field("host", &R::host), field("conn_id", &R::conn_id)};
};

template <>
struct RecordForm<gp::Features> {
  using R = gp::Features;
  static constexpr std::string_view name = "Features";
  static constexpr auto fields = std::tuple{field("methods", &R::methods), field("events", &R::events)};
};

template <>
struct RecordForm<gp::StateVersion> {
  using R = gp::StateVersion;
  static constexpr std::string_view name = "StateVersion";
  static constexpr auto fields = std::tuple{field("presence", &R::presence), field("health", &R::health)};
};

template <>
struct RecordForm<gp::Snapshot> {
  using R = gp::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto fields = std::tuple{field("presence", &R::presence), field("health", &R::health),
                                            field("state_version", &R::state_version)};
};

template <>
struct RecordForm<gp::Policy> {
  using R = gp::Policy;
  static constexpr std::string_view name = "Policy";
  static constexpr auto fields =
      std::tuple{field("max_payload", &R::max_payload), field("max_buffered_bytes", &R::max_buffered_bytes),
                 field("tick_interval_ms", &R::tick_interval_ms)};
  static constexpr std::array<std::string_view, 3> missing_order{"tick_interval_ms", "max_payload",
                                                                 "max_buffered_bytes"};
};

template <>
struct RecordForm<gp::HelloOk> {
  using R = gp::HelloOk;
  static constexpr std::string_view name = "HelloOk";
  static constexpr auto fields = std::tuple{field("protocol", &R::protocol), field("server", &R::server),
                                            field("features", &R::features), field("snapshot", &R::snapshot),
                                            field("policy", &R::policy)};
  static constexpr std::array<std::string_view, 5> missing_order{"snapshot", "server", "protocol", "policy",
                                                                 "features"};
};

template <>
struct RecordForm<gp::ErrorShape> {
  using R = gp::ErrorShape;
  static constexpr std::string_view name = "ErrorShape";
  static constexpr auto fields =
      std::tuple{field("code", &R::code), field("message", &R::message), field("details", &R::details),
                 field("retryable", &R::retryable), field("retry_after_ms", &R::retry_after_ms)};
  static constexpr std::array<std::string_view, 2> missing_order{"message", "code"};
};

template <>
struct RecordForm<gp::AgentParams> {
  using R = gp::AgentParams;
  static constexpr std::string_view name = "AgentParams";
  static constexpr auto fields = std::tuple{field("message", &R::message),
                                            field("session_key", &R::session_key),
                                            field("cwd", &R::cwd),
                                            field("model", &R::model),
                                            field("provider", &R::provider),
                                            field("run_id", &R::run_id),
                                            field("idempotency_key", &R::idempotency_key)};
};

template <>
struct RecordForm<gp::AgentAcceptedPayload> {
  using R = gp::AgentAcceptedPayload;
  static constexpr std::string_view name = "AgentAcceptedPayload";
  static constexpr auto fields = std::tuple{field("run_id", &R::run_id), field("status", &R::status),
                                            field("accepted_at", &R::accepted_at)};
  static constexpr std::array<std::string_view, 3> missing_order{"status", "run_id", "accepted_at"};
};

template <>
struct RecordForm<gp::AgentEventPayload> {
  using R = gp::AgentEventPayload;
  static constexpr std::string_view name = "AgentEventPayload";
  static constexpr auto fields =
      std::tuple{field("run_id", &R::run_id), field("kind", &R::kind), field("delta", &R::delta),
                 field("content", &R::content), field("usage", &R::usage)};
};

template <>
struct RecordForm<gp::HealthPayload> {
  using R = gp::HealthPayload;
  static constexpr std::string_view name = "HealthPayload";
  static constexpr auto fields = std::tuple{field("status", &R::status), field("uptime_ms", &R::uptime_ms),
                                            field("active_sessions", &R::active_sessions),
                                            field("pending_requests", &R::pending_requests)};
  static constexpr std::array<std::string_view, 4> missing_order{"uptime_ms", "status", "pending_requests",
                                                                 "active_sessions"};
};

template <>
struct RecordForm<gp::SessionInfo> {
  using R = gp::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::tuple{
      field("session_id", &R::session_id), field("updated_at", &R::updated_at), field("channel", &R::channel),
      field("model_override", &R::model_override), field("provider_override", &R::provider_override)};
};

template <>
struct RecordForm<gp::SessionsListPayload> {
  using R = gp::SessionsListPayload;
  static constexpr std::string_view name = "SessionsListPayload";
  static constexpr auto fields = std::tuple{field("sessions", &R::sessions)};
};

}  // namespace internal::jsonx

namespace gateway::protocol {

JSONX_RECORD_CODECS(ClientInfo, AuthCredentials, ConnectParams, ServerInfo, Features, StateVersion, Snapshot,
                    Policy, HelloOk, ErrorShape, AgentParams, AgentAcceptedPayload, HealthPayload)
JSONX_RECORD_WRITERS(AgentEventPayload, SessionInfo, SessionsListPayload)

}  // namespace gateway::protocol
