#pragma once
// The gateway's job engine: launching, cancelling and settling job runs, the ticks' due runs and chat
// notices, and a run's starter attachments. It holds the gateway whose job store, task groups and notice
// queues it reads and changes.

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gateway/server/attachments/starter_attachments.hpp"
#include "platform/loop/async.hpp"

namespace job {
class RuntimeManager;
struct JobDefinition;
struct JobRun;
struct JobNotifyTarget;
struct TriggerSource;
struct E2EStarterAttachment;
}  // namespace job

namespace gateway::server {

class Gateway;

class JobRuns {
 public:
  // `starter_attachments`: how the files a run starts with are fetched.
  JobRuns(Gateway& gateway, const StarterAttachmentSettings& starter_attachments)
      : gateway_(gateway), starter_attachment_settings_(starter_attachments) {}

  // The notices waiting for one chat target, sent one after another.
  struct JobNoticeQueue;

  // The Feishu message resource an attachment names, downloaded with the account of the run input.
  // The bytes are streamed into `destination`, beneath its folder's descriptor.
  platform::Task<StarterAttachmentFetch> fetch_starter_attachment(job::E2EStarterAttachment attachment,
                                                                  std::optional<boost::json::value> input,
                                                                  StarterAttachmentDestination destination);
  // Saves the run's starter attachments into its workspace and stores them as artifacts: the run input to
  // run with (unchanged for a run or definition the job store does not hold).
  platform::Task<std::optional<boost::json::value>> materialize_starter_attachments_for_run(
      std::string run_id, std::optional<boost::json::value> input);
  job::RuntimeManager& job_runtime();
  // Starts the stored run's execution as a task of the root group and remembers it under the run id; without
  // a running root group only a Warn record ("Skipped launching job run ...").
  platform::Task<void> launch_job_run(std::string run_id, std::optional<boost::json::value> input);
  // A new Pending run of the definition, launched: the run as created, or the refusal text.
  platform::Task<std::variant<job::JobRun, std::string>> trigger_job_definition(
      std::string definition_id, job::TriggerSource trigger, std::optional<boost::json::value> input);
  // Compiles the first confirmed proposal of the definition again and saves its definition, workflow and
  // chat bindings; nothing without one.
  platform::Task<void> refresh_proposal_definition_if_present(std::string definition_id);
  // Cancels (or force-stops) the definition's current run: the run as answered, or the refusal text.
  platform::Task<std::variant<job::JobRun, std::string>> cancel_job_definition_run(std::string definition_id,
                                                                                   bool force);
  std::optional<job::JobRun> job_run_for_definition(const std::string& job_id) const;
  // The stored Pending and Running runs, in store order.
  std::vector<job::JobRun> active_job_runs() const;
  std::optional<boost::json::value> definition_initial_input(const std::string& definition_id) const;
  // The body of a launched run: the run lifecycle with the gateway's engine, probes and notification hooks.
  // A run that a full disk keeps from starting (it stays Pending) is tried again every second until it
  // starts, is ended by someone else, or the task is cancelled.
  platform::Task<void> execute_job_run_async(std::string run_id, std::optional<boost::json::value> input);
  bool cancel_active_job_task(const std::string& run_id);
  bool has_active_job_task(const std::string& run_id) const { return active_job_tasks_.contains(run_id); }
  bool job_should_cancel(const std::string& run_id) const;
  bool job_should_force_stop(const std::string& run_id) const;
  // The due retry and interval runs of this tick, created and launched.
  platform::Task<std::vector<job::JobRun>> schedule_due_jobs();
  // Launches every stored Pending run (once, at start).
  platform::Task<void> resume_pending_job_runs();
  // Settles the Running runs that no process executes any more (their run lock is free: the gateway or
  // the `proposal run` that executed them died) as failed, with their finish notices; a run executing here
  // or whose lock another process holds is left alone.
  platform::Task<void> settle_interrupted_job_runs();
  // The progress, warning and heartbeat notices due for the active runs, queued for their chats.
  platform::Task<void> maybe_notify_active_jobs();
  // Sends one text to the target's chat; a refused or failed send is logged at Warn.
  platform::Task<void> send_job_notification(job::JobNotifyTarget target, std::string text);
  // Queues the text behind the target's earlier notices; sent by a task of the root group (here, when the
  // gateway is not started).
  platform::Task<void> queue_job_notification(job::JobNotifyTarget target, std::string text);
  std::optional<job::JobNotifyTarget> job_notification_target(const job::JobDefinition& definition) const;

 private:
  // One attempt of execute_job_run_async: the starter attachments, then the run lifecycle.
  platform::Task<void> execute_job_run_once(std::string run_id, std::optional<boost::json::value> input);

  Gateway& gateway_;
  StarterAttachmentSettings starter_attachment_settings_;
  // The tasks executing job runs, by run id, and the notices waiting per chat target.
  std::map<std::string, std::shared_ptr<platform::TaskGroup>> active_job_tasks_;
  std::map<std::string, std::shared_ptr<JobNoticeQueue>> job_notice_queues_;
};

}  // namespace gateway::server
