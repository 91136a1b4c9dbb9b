#pragma once
// The jobs API over HTTP and RPC: job definitions, their runs (with a run's UI snapshot, timeline and event
// stream) and questions over their artifacts. It holds the gateway whose store it reads; the gateway's route
// table (core/routes.cpp) names the path each handler answers, its method table the RPC method. Each handler
// takes in the store's changes from other processes first.

#include <cstdint>
#include <string>

#include "gateway/protocol/frames.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

class Gateway;

class JobsHttp {
 public:
  explicit JobsHttp(Gateway& gateway) : gateway_(gateway) {}

  // What a job-control method asks of a definition's run, and which view of a run a method answers with.
  enum class JobControl : std::uint8_t { Run, Cancel, ForceCancel };
  enum class JobRunView : std::uint8_t { Records, Ui, Timeline };

  // The jobs RPC methods (the gateway's method table, core/routes.cpp, names each one's method).
  platform::Task<protocol::ResponseFrame> jobs_list_method(const protocol::RequestFrame& frame);
  platform::Task<protocol::ResponseFrame> jobs_get_method(const protocol::RequestFrame& frame);
  // jobs.create (`create`) and jobs.update.
  platform::Task<protocol::ResponseFrame> jobs_save_method(const protocol::RequestFrame& frame, bool create);
  // jobs.run, jobs.cancel and jobs.force_cancel.
  platform::Task<protocol::ResponseFrame> jobs_control_method(const protocol::RequestFrame& frame,
                                                              JobControl control);
  platform::Task<protocol::ResponseFrame> jobs_runs_list_method(const protocol::RequestFrame& frame);
  // jobs.runs.get (the records), jobs.ui.get (the UI snapshot) and jobs.ui.events (the timeline).
  platform::Task<protocol::ResponseFrame> jobs_run_view_method(const protocol::RequestFrame& frame,
                                                               JobRunView view);
  platform::Task<protocol::ResponseFrame> jobs_ask_method(const protocol::RequestFrame& frame);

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
