#pragma once
// Agent runs, pipelines, mailboxes and coordinations over HTTP. It holds the gateway whose tables it reads
// and changes; the gateway's route table (core/routes.cpp) names the path each handler answers.

#include <string>

#include "internal/httpx/server.hpp"
#include "platform/async.hpp"

namespace gateway::server {

class Gateway;

class RunsHttp {
 public:
  explicit RunsHttp(Gateway& gateway) : gateway_(gateway) {}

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

 private:
  Gateway& gateway_;
};

}  // namespace gateway::server
