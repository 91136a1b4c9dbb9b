#pragma once
// Agent runs, pipelines, mailboxes and coordinations over HTTP. It holds the gateway whose tables it reads
// and changes; the gateway's route table (core/routes.cpp) names the path each handler answers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "gateway/protocol/frames.hpp"
#include "gateway/protocol/records.hpp"
#include "gateway/server/runs/coordination.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

// Most coordinations running at once, and most subtask agent runs of one coordination at once.
inline constexpr std::int32_t kMaxRunningCoordinations = 10;
inline constexpr std::size_t kMaxParallelSubtasks = 4;
// The longest agent.wait.
inline constexpr std::int32_t kMaxAgentWaitMs = 600000;

class Gateway;

class RunsHttp {
 public:
  // `max_parallel_subtasks`: the most subtask agent runs of one coordination at once (at least 1).
  RunsHttp(Gateway& gateway, std::size_t max_parallel_subtasks)
      : gateway_(gateway), max_parallel_subtasks_(std::max<std::size_t>(max_parallel_subtasks, 1)) {}

  platform::Task<void> handle_list_runs(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_run(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_pipelines(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_pipeline(internal::httpx::Request& request,
                                              internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_pipeline(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_pipeline_next(std::string id, internal::httpx::ResponseWriter& writer);
  // `action` is start, cancel, advance or fail; false for any other.
  platform::Task<bool> handle_pipeline_action(internal::httpx::Request& request, std::string id,
                                              std::string action, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_mailboxes(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_mailbox(internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_delete_mailbox(std::string agent_id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_agent_messages(std::string agent_id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_send_agent_message(internal::httpx::Request& request,
                                                 internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_coordinations(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_coordination(internal::httpx::Request& request,
                                                  internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_coordination(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_coordination_results(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_start_coordination(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_cancel_coordination(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_update_subtask(internal::httpx::Request& request, std::string id,
                                             std::string task_id, internal::httpx::ResponseWriter& writer);

  // One agent turn for run `run_id`, recorded in the run table: the result object, or the error of a failed
  // run. Raises what saving the session store raised.
  platform::Task<std::variant<protocol::Json, protocol::ErrorShape>> execute_agent(
      std::string run_id, protocol::AgentParams params);
  // execute_agent, then the outcome in the idempotency cache under `idempotency_key`.
  platform::Task<void> execute_agent_async(std::string run_id, std::string idempotency_key,
                                           protocol::AgentParams params);
  // Asks the running agent turns whose session key starts with `prefix` to stop: how many were asked.
  std::size_t cancel_agent_runs_with_session_prefix(const std::string& prefix);
  // Runs a started pipeline's stages one after another until it is finished, gone or out of stages.
  platform::Task<void> run_pipeline(std::string pipeline_id);
  // Runs a started coordination's pending subtasks as parallel agent runs.
  platform::Task<void> run_coordination(std::string coordination_id);
  platform::Task<void> handle_agent(internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer);
  // The RPC methods agent (and its alias agent.run), agent.wait, runs.list and runs.get.
  platform::Task<void> agent_method(const protocol::RequestFrame& frame,
                                    internal::httpx::ResponseWriter& writer);
  platform::Task<void> agent_wait_method(const protocol::RequestFrame& frame,
                                         internal::httpx::ResponseWriter& writer);
  protocol::ResponseFrame runs_list_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame runs_get_method(const protocol::RequestFrame& frame) const;
  platform::Task<void> run_coordination_subtask(std::string coordination_id, SubTask subtask,
                                                std::shared_ptr<platform::Semaphore> slots);

 private:
  Gateway& gateway_;
  std::size_t max_parallel_subtasks_;
  // The task groups of agent turns now running, by run id, and the runs asked to stop.
  std::map<std::string, platform::TaskGroup*> agent_run_groups_;
  std::map<std::string, bool> agent_run_cancels_;
  // Idempotency keys of accepted runs still going, to the run id they started.
  std::map<std::string, std::string> agent_run_keys_;
};

}  // namespace gateway::server
