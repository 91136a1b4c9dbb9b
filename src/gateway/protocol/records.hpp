#pragma once
// The gateway's wire records: the connect handshake's parameters and reply, the error object of failed
// requests, the health reply, agent run requests and replies, streamed agent events and the session list.
// Writers emit members in field order and leave absent optional members out; readers look members up in
// field order, fail at once on a present member of the wrong type, and report a missing required member
// afterwards (in each record's check order).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/protocol/decode.hpp"

namespace gateway::protocol {

enum class ClientMode { Cli, Backend, Webchat, Probe };
enum class ClientRole { Operator, Node };

Json client_mode_to_json(ClientMode mode);
ClientMode client_mode_from_json(const Json& v, const Path& path);
Json client_role_to_json(ClientRole role);
ClientRole client_role_from_json(const Json& v, const Path& path);

struct ClientInfo {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  std::optional<std::string> platform;
  ClientMode mode = ClientMode::Cli;
  Json to_json() const;
  static ClientInfo from_json(const Json& v, const Path& path);
};

struct AuthCredentials {
  std::optional<std::string> token;
  std::optional<std::string> password;
  Json to_json() const;
  static AuthCredentials from_json(const Json& v, const Path& path);
};

struct ConnectParams {
  std::int32_t min_protocol = 0;
  std::int32_t max_protocol = 0;
  ClientInfo client;
  AuthCredentials auth;
  ClientRole role = ClientRole::Operator;
  std::optional<std::vector<std::string>> scopes;
  Json to_json() const;
  static ConnectParams from_json(const Json& v, const Path& path);
};

struct ServerInfo {
  std::string version;
  std::optional<std::string> commit;
  std::optional<std::string> host;
  std::string conn_id;
  Json to_json() const;
  static ServerInfo from_json(const Json& v, const Path& path);
};

struct Features {
  std::vector<std::string> methods;
  std::vector<std::string> events;
  Json to_json() const;
  static Features from_json(const Json& v, const Path& path);
};

struct StateVersion {
  std::optional<std::int32_t> presence;
  std::optional<std::int32_t> health;
  Json to_json() const;
  static StateVersion from_json(const Json& v, const Path& path);
};

struct Snapshot {
  std::optional<Json> presence;
  std::optional<Json> health;
  std::optional<StateVersion> state_version;
  Json to_json() const;
  static Snapshot from_json(const Json& v, const Path& path);
};

struct Policy {
  std::int32_t max_payload = 0;
  std::int32_t max_buffered_bytes = 0;
  std::int32_t tick_interval_ms = 0;
  Json to_json() const;
  static Policy from_json(const Json& v, const Path& path);
};

struct HelloOk {
  std::int32_t protocol = 0;
  ServerInfo server;
  Features features;
  Snapshot snapshot;
  Policy policy;
  Json to_json() const;
  static HelloOk from_json(const Json& v, const Path& path);
};

struct ErrorShape {
  std::string code;
  std::string message;
  std::optional<Json> details;
  std::optional<bool> retryable;
  std::optional<std::int32_t> retry_after_ms;
  Json to_json() const;
  static ErrorShape from_json(const Json& v, const Path& path);
  static ErrorShape make(std::string code, std::string message) {
    return ErrorShape{std::move(code), std::move(message), std::nullopt, std::nullopt, std::nullopt};
  }
};

struct AgentParams {
  std::string message;
  std::optional<std::string> session_key;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> run_id;
  std::optional<std::string> idempotency_key;
  Json to_json() const;
  static AgentParams from_json(const Json& v, const Path& path);
};

struct AgentAcceptedPayload {
  std::string run_id;
  std::string status;
  std::int32_t accepted_at = 0;
  Json to_json() const;
  static AgentAcceptedPayload from_json(const Json& v, const Path& path);
};

struct AgentEventPayload {
  std::string run_id;
  std::string kind;
  std::optional<std::string> delta;
  std::optional<std::string> content;
  std::optional<Json> usage;
  Json to_json() const;
};

struct HealthPayload {
  std::string status;
  std::int32_t uptime_ms = 0;
  std::int32_t active_sessions = 0;
  std::int32_t pending_requests = 0;
  Json to_json() const;
  static HealthPayload from_json(const Json& v, const Path& path);
};

struct SessionInfo {
  std::string session_id;
  std::int32_t updated_at = 0;
  std::optional<std::string> channel;
  std::optional<std::string> model_override;
  std::optional<std::string> provider_override;
  Json to_json() const;
};

struct SessionsListPayload {
  std::vector<SessionInfo> sessions;
  Json to_json() const;
};

// The low 32 bits of epoch milliseconds read as a signed 32-bit integer.
std::int32_t low32(std::int64_t ms);

}  // namespace gateway::protocol
