#include "gateway/protocol/records.hpp"

#include <array>
#include <boost/json.hpp>
#include <string_view>
#include <utility>

namespace gateway::protocol {

namespace {

using boost::json::object;

void put(object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o.emplace(key, *v);
}
void put(object& o, std::string_view key, const std::optional<std::int32_t>& v) {
  if (v) o.emplace(key, *v);
}
void put(object& o, std::string_view key, const std::optional<bool>& v) {
  if (v) o.emplace(key, *v);
}
void put(object& o, std::string_view key, const std::optional<Json>& v) {
  if (v) o.emplace(key, *v);
}

Json text_list(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

template <class E, std::size_t N>
E enum_from_json(const Json& v, const Path& path, std::string_view type,
                 const std::array<std::pair<std::string_view, E>, N>& cases) {
  auto name = decode_tag(v, path, type);
  for (const auto& [case_name, value] : cases)
    if (case_name == name) return value;
  decode_fail(path, "Unknown enum constructor " + name + " when deserializing " + std::string(type));
}

constexpr std::array<std::pair<std::string_view, ClientMode>, 4> kModes = {{{"Cli", ClientMode::Cli},
                                                                            {"Backend", ClientMode::Backend},
                                                                            {"Webchat", ClientMode::Webchat},
                                                                            {"Probe", ClientMode::Probe}}};
constexpr std::array<std::pair<std::string_view, ClientRole>, 2> kRoles = {
    {{"Operator", ClientRole::Operator}, {"Node", ClientRole::Node}}};

}  // namespace

std::int32_t low32(std::int64_t ms) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms)); }

Json client_mode_to_json(ClientMode mode) {
  for (const auto& [name, value] : kModes)
    if (value == mode) return Json(name);
  return Json("Cli");
}
ClientMode client_mode_from_json(const Json& v, const Path& path) {
  return enum_from_json(v, path, "ClientMode", kModes);
}
Json client_role_to_json(ClientRole role) { return Json(role == ClientRole::Operator ? "Operator" : "Node"); }
ClientRole client_role_from_json(const Json& v, const Path& path) {
  return enum_from_json(v, path, "ClientRole", kRoles);
}

Json ClientInfo::to_json() const {
  object o;
  o.emplace("id", id);
  put(o, "display_name", display_name);
  put(o, "version", version);
  put(o, "platform", platform);
  o.emplace("mode", client_mode_to_json(mode));
  return o;
}
ClientInfo ClientInfo::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "ClientInfo");
  auto id = r.text("id");
  auto display_name = r.text("display_name");
  auto version = r.text("version");
  auto platform = r.text("platform");
  auto mode = r.take("mode", client_mode_from_json);
  ClientInfo out;
  out.mode = required(r, mode, "mode");
  out.id = required(r, id, "id");
  out.display_name = std::move(display_name);
  out.version = std::move(version);
  out.platform = std::move(platform);
  return out;
}

Json AuthCredentials::to_json() const {
  object o;
  put(o, "token", token);
  put(o, "password", password);
  return o;
}
AuthCredentials AuthCredentials::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "AuthCredentials");
  AuthCredentials out;
  out.token = r.text("token");
  out.password = r.text("password");
  return out;
}

Json ConnectParams::to_json() const {
  object o;
  o.emplace("min_protocol", min_protocol);
  o.emplace("max_protocol", max_protocol);
  o.emplace("client", client.to_json());
  o.emplace("auth", auth.to_json());
  o.emplace("role", client_role_to_json(role));
  if (scopes) o.emplace("scopes", text_list(*scopes));
  return o;
}
ConnectParams ConnectParams::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "ConnectParams");
  auto min_protocol = r.int32("min_protocol");
  auto max_protocol = r.int32("max_protocol");
  auto client = r.take("client", ClientInfo::from_json);
  auto auth = r.take("auth", AuthCredentials::from_json);
  auto role = r.take("role", client_role_from_json);
  auto scopes = r.take("scopes", decode_text_list);
  ConnectParams out;
  out.role = required(r, role, "role");
  out.min_protocol = required(r, min_protocol, "min_protocol");
  out.max_protocol = required(r, max_protocol, "max_protocol");
  out.client = required(r, client, "client");
  out.auth = required(r, auth, "auth");
  out.scopes = std::move(scopes);
  return out;
}

Json ServerInfo::to_json() const {
  object o;
  o.emplace("version", version);
  put(o, "commit", commit);
  put(o, "host", host);
  o.emplace("conn_id", conn_id);
  return o;
}
ServerInfo ServerInfo::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "ServerInfo");
  auto version = r.text("version");
  auto commit = r.text("commit");
  auto host = r.text("host");
  auto conn_id = r.text("conn_id");
  ServerInfo out;
  out.version = required(r, version, "version");
  out.conn_id = required(r, conn_id, "conn_id");
  out.commit = std::move(commit);
  out.host = std::move(host);
  return out;
}

Json Features::to_json() const {
  object o;
  o.emplace("methods", text_list(methods));
  o.emplace("events", text_list(events));
  return o;
}
Features Features::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "Features");
  auto methods = r.take("methods", decode_text_list);
  auto events = r.take("events", decode_text_list);
  Features out;
  out.methods = required(r, methods, "methods");
  out.events = required(r, events, "events");
  return out;
}

Json StateVersion::to_json() const {
  object o;
  put(o, "presence", presence);
  put(o, "health", health);
  return o;
}
StateVersion StateVersion::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "StateVersion");
  StateVersion out;
  out.presence = r.int32("presence");
  out.health = r.int32("health");
  return out;
}

Json Snapshot::to_json() const {
  object o;
  put(o, "presence", presence);
  put(o, "health", health);
  if (state_version) o.emplace("state_version", state_version->to_json());
  return o;
}
Snapshot Snapshot::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "Snapshot");
  Snapshot out;
  out.presence = r.json("presence");
  out.health = r.json("health");
  out.state_version = r.take("state_version", StateVersion::from_json);
  return out;
}

Json Policy::to_json() const {
  object o;
  o.emplace("max_payload", max_payload);
  o.emplace("max_buffered_bytes", max_buffered_bytes);
  o.emplace("tick_interval_ms", tick_interval_ms);
  return o;
}
Policy Policy::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "Policy");
  auto max_payload = r.int32("max_payload");
  auto max_buffered_bytes = r.int32("max_buffered_bytes");
  auto tick_interval_ms = r.int32("tick_interval_ms");
  Policy out;
  out.tick_interval_ms = required(r, tick_interval_ms, "tick_interval_ms");
  out.max_payload = required(r, max_payload, "max_payload");
  out.max_buffered_bytes = required(r, max_buffered_bytes, "max_buffered_bytes");
  return out;
}

Json HelloOk::to_json() const {
  object o;
  o.emplace("protocol", protocol);
  o.emplace("server", server.to_json());
  o.emplace("features", features.to_json());
  o.emplace("snapshot", snapshot.to_json());
  o.emplace("policy", policy.to_json());
  return o;
}
HelloOk HelloOk::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "HelloOk");
  auto protocol = r.int32("protocol");
  auto server = r.take("server", ServerInfo::from_json);
  auto features = r.take("features", Features::from_json);
  auto snapshot = r.take("snapshot", Snapshot::from_json);
  auto policy = r.take("policy", Policy::from_json);
  HelloOk out;
  out.snapshot = required(r, snapshot, "snapshot");
  out.server = required(r, server, "server");
  out.protocol = required(r, protocol, "protocol");
  out.policy = required(r, policy, "policy");
  out.features = required(r, features, "features");
  return out;
}

Json ErrorShape::to_json() const {
  object o;
  o.emplace("code", code);
  o.emplace("message", message);
  put(o, "details", details);
  put(o, "retryable", retryable);
  put(o, "retry_after_ms", retry_after_ms);
  return o;
}
ErrorShape ErrorShape::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "ErrorShape");
  auto code = r.text("code");
  auto message = r.text("message");
  ErrorShape out;
  out.details = r.json("details");
  out.retryable = r.boolean("retryable");
  out.retry_after_ms = r.int32("retry_after_ms");
  out.message = required(r, message, "message");
  out.code = required(r, code, "code");
  return out;
}

Json AgentParams::to_json() const {
  object o;
  o.emplace("message", message);
  put(o, "session_key", session_key);
  put(o, "cwd", cwd);
  put(o, "model", model);
  put(o, "provider", provider);
  put(o, "run_id", run_id);
  put(o, "idempotency_key", idempotency_key);
  return o;
}
AgentParams AgentParams::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "AgentParams");
  auto message = r.text("message");
  AgentParams out;
  out.session_key = r.text("session_key");
  out.cwd = r.text("cwd");
  out.model = r.text("model");
  out.provider = r.text("provider");
  out.run_id = r.text("run_id");
  out.idempotency_key = r.text("idempotency_key");
  out.message = required(r, message, "message");
  return out;
}

Json AgentAcceptedPayload::to_json() const {
  object o;
  o.emplace("run_id", run_id);
  o.emplace("status", status);
  o.emplace("accepted_at", accepted_at);
  return o;
}
AgentAcceptedPayload AgentAcceptedPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "AgentAcceptedPayload");
  auto run_id = r.text("run_id");
  auto status = r.text("status");
  auto accepted_at = r.int32("accepted_at");
  AgentAcceptedPayload out;
  out.status = required(r, status, "status");
  out.run_id = required(r, run_id, "run_id");
  out.accepted_at = required(r, accepted_at, "accepted_at");
  return out;
}

Json AgentEventPayload::to_json() const {
  object o;
  o.emplace("run_id", run_id);
  o.emplace("kind", kind);
  put(o, "delta", delta);
  put(o, "content", content);
  put(o, "usage", usage);
  return o;
}

Json HealthPayload::to_json() const {
  object o;
  o.emplace("status", status);
  o.emplace("uptime_ms", uptime_ms);
  o.emplace("active_sessions", active_sessions);
  o.emplace("pending_requests", pending_requests);
  return o;
}
HealthPayload HealthPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "HealthPayload");
  auto status = r.text("status");
  auto uptime_ms = r.int32("uptime_ms");
  auto active_sessions = r.int32("active_sessions");
  auto pending_requests = r.int32("pending_requests");
  HealthPayload out;
  out.uptime_ms = required(r, uptime_ms, "uptime_ms");
  out.status = required(r, status, "status");
  out.pending_requests = required(r, pending_requests, "pending_requests");
  out.active_sessions = required(r, active_sessions, "active_sessions");
  return out;
}

Json SessionInfo::to_json() const {
  object o;
  o.emplace("session_id", session_id);
  o.emplace("updated_at", updated_at);
  put(o, "channel", channel);
  put(o, "model_override", model_override);
  put(o, "provider_override", provider_override);
  return o;
}

Json SessionsListPayload::to_json() const {
  boost::json::array items;
  items.reserve(sessions.size());
  for (const auto& s : sessions) items.push_back(s.to_json());
  object o;
  o.emplace("sessions", std::move(items));
  return o;
}

}  // namespace gateway::protocol
