#pragma once
// Coordinations: one parent agent's task split into subtasks that run as separate agent runs, and the
// coordinator that holds them and bounds how many run at once. Records are values: every change builds a
// new one, and the coordinator stores it under the same id.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/protocol/decode.hpp"
#include "gateway/server/runs/agent_run.hpp"
#include "gateway/server/runs/runner.hpp"
#include "trelmont/uuid/generator.hpp"

namespace gateway::server {

using CoordinationStatus = RunStatus;

inline std::string_view coordination_status_name(CoordinationStatus status) {
  return run_status_name(status);
}
inline bool coordination_status_done(CoordinationStatus status) { return run_status_done(status); }
// The case name, or an array whose element 0 is one.
CoordinationStatus decode_coordination_status(const protocol::Json& v, const protocol::Path& path);

struct SubTask : RunStep<SubTask> {
  std::string task_id;
  std::int32_t created_at = 0;

  protocol::Json to_json() const;
};

SubTask sub_task(std::string task_id, std::string message, std::optional<std::string> model,
                 std::optional<std::string> cwd, std::int32_t now);

struct CoordinationTask : RunRecord<CoordinationTask> {
  std::string coordination_id;
  std::string parent_agent;
  std::vector<SubTask> subtasks;

  CoordinationTask start(std::int32_t now) const { return started(now); }
  CoordinationTask complete(std::int32_t now) const { return ended(RunStatus::Completed, now); }
  CoordinationTask fail(std::int32_t now) const { return ended(RunStatus::Failed, now); }
  bool has_subtask(const std::string& task_id) const;
  // Every subtask with the id is changed by the requested status; a given result is recorded under the id.
  CoordinationTask update_subtask(const std::string& task_id, CoordinationStatus requested,
                                  const std::optional<protocol::Json>& value,
                                  const std::optional<std::string>& error_text, std::int32_t now) const;
  bool all_subtasks_done() const;
  bool has_failures() const;
  std::size_t completed_count() const;
  std::size_t failed_count() const;
  // coordination_id, status, total_subtasks, completed, failed, results.
  protocol::Json aggregate_results() const;
  protocol::Json to_json() const;
};

CoordinationTask coordination_task(std::string id, std::string parent_agent, std::vector<SubTask> subtasks,
                                   boost::json::object metadata, std::int32_t now);

// All coordinations in creation order. Past `finished_kept` finished ones, the oldest finished is dropped.
class Coordinator {
 public:
  Coordinator(trelmont::uuid::Generator uuids, std::int32_t max_concurrent,
              std::size_t finished_kept = kDefaultFinishedKept)
      : uuids_(std::move(uuids)), max_concurrent_(max_concurrent), tasks_(finished_kept) {}

  CoordinationTask create(std::string parent_agent, std::vector<SubTask> subtasks,
                          boost::json::object metadata, std::int32_t now);
  std::optional<CoordinationTask> get(const std::string& id) const;
  const std::vector<CoordinationTask>& list() const { return tasks_.list(); }
  std::optional<CoordinationTask> start_task(const std::string& id, std::int32_t now);
  std::optional<CoordinationTask> cancel_task(const std::string& id, std::int32_t now);
  std::int32_t active_count() const;
  bool can_accept_more() const { return active_count() < max_concurrent_; }
  std::int32_t max_concurrent() const { return max_concurrent_; }
  std::vector<SubTask> get_pending_subtasks(const std::string& id) const;
  // Applies the update, then completes (or fails) the coordination once every subtask is done.
  std::optional<CoordinationTask> update_subtask_status(const std::string& id, const std::string& task_id,
                                                        CoordinationStatus requested,
                                                        const std::optional<protocol::Json>& value,
                                                        const std::optional<std::string>& error_text,
                                                        std::int32_t now);

 private:
  trelmont::uuid::Generator uuids_;
  std::int32_t max_concurrent_;
  RunTable<CoordinationTask, &CoordinationTask::coordination_id> tasks_;
};

Coordinator coordinator(trelmont::uuid::Generator uuids, std::int32_t max_concurrent);

// The gateway session a subtask's agent runs work in: "coord:" + coordination id + ":" + task id.
std::string coordination_session_key(const std::string& coordination_id, const std::string& task_id);

// Request records of the coordination routes.
struct SubTaskParams {
  std::string task_id;
  std::string message;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  static SubTaskParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct CreateCoordinationParams {
  std::string parent_agent;
  std::vector<SubTaskParams> subtasks;
  boost::json::object metadata;
  static CreateCoordinationParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct UpdateSubTaskParams {
  CoordinationStatus status = CoordinationStatus::Pending;
  std::optional<protocol::Json> result;
  std::optional<std::string> error;
  static UpdateSubTaskParams from_json(const protocol::Json& v, const protocol::Path& path);
};

}  // namespace gateway::server
