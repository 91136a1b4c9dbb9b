#pragma once
// The jobs API over HTTP: job definitions, their runs (with a run's UI snapshot, timeline and event stream)
// and questions over their artifacts. It holds the gateway whose store it reads; the gateway's route table
// (core/routes.cpp) names the path each handler answers. Each handler takes in the store's changes from
// other processes first.

#include <string>

#include "gateway/protocol/frames.hpp"
#include "internal/httpx/server.hpp"
#include "platform/async.hpp"

namespace gateway::server {

class Gateway;

class JobsHttp {
 public:
  explicit JobsHttp(Gateway& gateway) : gateway_(gateway) {}

  // The jobs API: false when the method or route is none of its own.
  platform::Task<bool> handle_jobs_method(const protocol::RequestFrame& frame,
                                          internal::httpx::ResponseWriter& writer);

  platform::Task<void> handle_list_jobs(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_job(internal::httpx::Request& request,
                                         internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_job(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_update_job(internal::httpx::Request& request, std::string id,
                                         internal::httpx::ResponseWriter& writer);
  // `action` is run, cancel or force-cancel.
  platform::Task<void> handle_job_action(std::string id, std::string action,
                                         internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_job_ask(internal::httpx::Request& request,
                                      internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_job_runs(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_job_run(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_job_run_ui(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_job_run_events(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_job_run_event_stream(internal::httpx::Request& request, std::string id,
                                                   internal::httpx::ResponseWriter& writer);

 private:
  Gateway& gateway_;
};

}  // namespace gateway::server
