#pragma once
// The typed replies of the gateway's job, run and channel methods, as the client decodes them and the
// gateway subcommands print them. Most wrap the job and channel records unchanged; readers and writers follow
// the protocol records' rules (members in field order, absent optional members left out, a missing required
// member reported after all lookups).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel/records.hpp"
#include "gateway/protocol/decode.hpp"
#include "gateway/protocol/records.hpp"
#include "job/store/artifacts.hpp"
#include "job/store/records.hpp"

namespace gateway::client {

using protocol::Json;
using protocol::Path;

struct JobsListPayload {
  std::vector<job::JobDefinition> jobs;
  Json to_json() const;
  static JobsListPayload from_json(const Json& v, const Path& path);
};

struct JobPayload {
  job::JobDefinition job;
  Json to_json() const;
  static JobPayload from_json(const Json& v, const Path& path);
};

// The reply of the job mutations: what the gateway did, and the definition or run it acted on.
struct JobMutationPayload {
  std::string status;
  std::optional<job::JobDefinition> job;
  std::optional<job::JobRun> run;
  Json to_json() const;
  static JobMutationPayload from_json(const Json& v, const Path& path);
};

struct JobRunsPayload {
  std::vector<job::JobRun> runs;
  Json to_json() const;
  static JobRunsPayload from_json(const Json& v, const Path& path);
};

struct JobRunDetails {
  job::JobRun run;
  std::vector<job::JobStepRun> steps;
  std::vector<job::ArtifactRecord> artifacts;
  Json to_json() const;
  // Missing-key order: steps, run, artifacts.
  static JobRunDetails from_json(const Json& v, const Path& path);
};

// One agent run of the gateway. Times are the low 32 bits of epoch milliseconds.
struct RunInfo {
  std::string run_id;
  std::string session_key;
  std::string status;
  std::int32_t created_at = 0;
  std::optional<std::int32_t> completed_at;
  std::optional<Json> result;  // kept unchanged, a present null included
  std::optional<protocol::ErrorShape> error;
  Json to_json() const;
  // Missing-key order: status, session_key, run_id, created_at.
  static RunInfo from_json(const Json& v, const Path& path);
};

struct RunsListPayload {
  std::vector<RunInfo> runs;
  Json to_json() const;
  static RunsListPayload from_json(const Json& v, const Path& path);
};

struct ChannelsListPayload {
  std::vector<channel::ChannelDock> channels;
  Json to_json() const;
  static ChannelsListPayload from_json(const Json& v, const Path& path);
};

struct ChannelMutationPayload {
  std::string status;
  std::string channel_id;
  std::optional<std::string> account_id;
  Json to_json() const;
  // Missing-key order: status, channel_id.
  static ChannelMutationPayload from_json(const Json& v, const Path& path);
};

}  // namespace gateway::client
