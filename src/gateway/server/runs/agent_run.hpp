#pragma once
// Agent runs: one agent turn the gateway runs for a caller that is not a chat user (POST /v1/agent, the RPC
// method "agent", a pipeline stage, a coordination subtask), and the in-memory table that lists them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gateway/protocol/records.hpp"

namespace gateway::server {

// How many finished entries the gateway keeps per table of runs, pipelines and coordinations.
inline constexpr std::size_t kDefaultFinishedKept = 1000;

struct AgentRun {
  std::string run_id;
  std::string session_key;
  // "running", "completed" or "failed".
  std::string status;
  std::int32_t created_at = 0;
  std::optional<std::int32_t> completed_at;
  std::optional<protocol::Json> result;
  std::optional<protocol::ErrorShape> error;

  bool finished() const { return status != "running"; }
  // run_id, session_key, status, created_at, then completed_at, result and error when present.
  protocol::Json to_json() const;

  static AgentRun running(std::string run_id, std::string session_key, std::int32_t now);
  AgentRun completed(protocol::Json value, std::int32_t now) const;
  AgentRun failed(protocol::ErrorShape why, std::int32_t now) const;
};

// The run table: runs by id in the order they were first recorded. Recording a run under a known id
// replaces the entry in place. Past `finished_kept` finished runs, the oldest finished run is dropped.
class AgentRunTable {
 public:
  explicit AgentRunTable(std::size_t finished_kept = kDefaultFinishedKept) : finished_kept_(finished_kept) {}

  void put(AgentRun run);
  const AgentRun* get(const std::string& run_id) const;
  // Every run in table order.
  std::vector<AgentRun> list() const;
  std::size_t size() const { return order_.size(); }
  // {"runs": [...]}.
  protocol::Json list_json() const;

 private:
  void drop_oldest_finished();

  std::size_t finished_kept_;
  std::uint64_t next_seq_ = 0;
  std::size_t finished_ = 0;
  std::map<std::uint64_t, std::string> order_;
  struct Entry {
    std::uint64_t seq;
    AgentRun run;
  };
  std::map<std::string, Entry> runs_;
};

}  // namespace gateway::server
