#pragma once
// The plain records of the ACP runtime (external coding-agent targets, the sessions that bind them to chat or
// job keys, the runs of their backend processes, run requests, launch plans and the persisted state) and
// their JSON forms. Keys are written in field order; an absent optional field is left out, never null.
// Only sessions, runs and the persisted state are read back; decoding raises platform::json::DecodeError
// with the path of the offending value.
//
// Times (`created_at`, `updated_at`) are job times: the low 32 bits of epoch milliseconds read as signed;
// callers stamp them with job::job_time_from_epoch_ms (job/time.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace acp {

using AcpTime = job::JobTime;

struct AcpTarget {
  std::string id;
  std::string backend;
  std::optional<std::string> label;
  std::optional<std::string> cwd;
  std::optional<std::string> workspace;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> model;
  std::string status;
  boost::json::value metadata;

  boost::json::value to_json() const;
};

struct AcpSession {
  std::string id;
  std::string target_id;
  std::string session_key;
  std::string status;
  std::optional<std::string> cwd;
  std::optional<std::string> workspace;
  AcpTime created_at = 0;
  AcpTime updated_at = 0;
  std::optional<std::string> last_error;
  boost::json::value metadata;

  boost::json::value to_json() const;
  static AcpSession from_json(const boost::json::value& v);
  bool operator==(const AcpSession&) const = default;
};

struct AcpRun {
  std::string id;
  std::string session_id;
  std::string session_key;
  std::string target_id;
  std::string backend;
  std::string status;
  AcpTime created_at = 0;
  AcpTime updated_at = 0;
  boost::json::value request;
  boost::json::value plan;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;

  boost::json::value to_json() const;
  static AcpRun from_json(const boost::json::value& v);
  bool operator==(const AcpRun&) const = default;
};

struct AcpRunRequest {
  std::string message;
  std::optional<std::string> run_id;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> idempotency_key;
  std::optional<boost::json::value> metadata;

  boost::json::value to_json() const;
};

struct AcpLaunchPlan {
  std::string backend;
  std::string target_id;
  std::string session_id;
  std::string session_key;
  std::string cwd;
  std::optional<std::string> workspace;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> model;
  boost::json::value env;
  boost::json::value metadata;

  boost::json::value to_json() const;
};

struct PersistedAcpState {
  std::vector<AcpSession> sessions;
  std::optional<std::vector<AcpRun>> runs;

  boost::json::value to_json() const;
  static PersistedAcpState from_json(const boost::json::value& v);
};

// An optional value written into JSON on its own: null when absent, else a one-element array.
boost::json::value optional_json(const std::optional<std::string>& value);
boost::json::value optional_json(const std::optional<boost::json::value>& value);

// Removes tab, line feed, carriage return and space at both ends, nothing else.
std::string trim_text(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace acp
