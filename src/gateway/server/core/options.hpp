#pragma once
// What a gateway is created with (Gateway::create): its port, folders and token, its clock and random source,
// the bounds of what it keeps (agent events, ACP output, its log's records, finished runs) and the origins
// and hosts it serves, each with its default.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/server/acp/acp_http.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "gateway/server/core/events.hpp"
#include "gateway/server/runs/agent_run.hpp"
#include "gateway/server/runs/runs_http.hpp"
#include "internal/pino/logger.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/uuid/generator.hpp"

namespace gateway::server {

inline constexpr std::int32_t kTickIntervalMs = 30000;
inline constexpr std::size_t kDefaultAgentEventCapacity = 10000;
// The longest line of the gateway's own log: a record beyond it is cut and says how much was cut.
inline constexpr std::size_t kDefaultLogRecordBytes = std::size_t{16} * 1024;

struct GatewayOptions {
  std::int32_t port = 18123;
  std::optional<std::string> cwd;
  std::optional<std::string> home;
  // Used as given (not trimmed, not written to the token file).
  std::optional<std::string> token;
  std::shared_ptr<trelmont::uuid::Source> uuid_source;
  std::int64_t tick_interval_ms = kTickIntervalMs;
  // The gateway's clock; it must outlive the gateway.
  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;
  std::size_t agent_event_capacity = kDefaultAgentEventCapacity;
  // The bytes the agent-event log keeps at most (its entries' texts).
  std::size_t agent_event_log_bytes = kDefaultAgentEventLogBytes;
  std::size_t acp_output_cap_bytes = kDefaultAcpOutputCapBytes;
  // The longest record of the gateway's own log (the default logger's; a given logger keeps its bound).
  std::size_t log_record_bytes = kDefaultLogRecordBytes;
  // Exact origins allowed besides the gateway's own, and Host names besides loopback ones.
  std::vector<std::string> allowed_origins;
  std::vector<std::string> allowed_hosts;
  // Where the gateway's log records go (by default JSON lines on standard output).
  std::optional<internal::pino::Logger> logger;
  // Finished agent runs, pipelines and coordinations kept, each (the oldest finished go first), and the most
  // subtask agent runs of one coordination at once (at least 1).
  std::size_t finished_kept = kDefaultFinishedKept;
  std::size_t max_parallel_subtasks = kMaxParallelSubtasks;
  StarterAttachmentSettings starter_attachments;
};

}  // namespace gateway::server
