#pragma once
// ACP targets, sessions and runs: the ACP API over HTTP and RPC with its live UI, the backend processes this
// gateway runs for the runs, and the job engine's analysis and child-run work done as ACP runs. It holds the
// gateway whose ACP runtime it reads and changes, and the process manager and live run tables of the
// backends; the gateway's route and method tables (core/routes.cpp) name what each handler answers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/records.hpp"
#include "acp/ui.hpp"
#include "gateway/protocol/frames.hpp"
#include "gateway/server/acp/api.hpp"
#include "internal/httpx/server.hpp"
#include "internal/spawn/manager.hpp"
#include "platform/loop/async.hpp"

namespace job {
struct JobRun;
struct AnalysisRequest;
struct AnalysisExecution;
struct AnalysisExecutor;
struct ChildRunExecutor;
struct ChildRunRequest;
struct ChildRunOutcome;
struct JobStepRun;
struct WorkflowStepDefinition;
enum class RunStatus : std::uint8_t;
template <class T>
class OrText;
}  // namespace job

namespace gateway::server {

// Captured output of an ACP backend kept per stream (head and tail), live and in the stored result alike.
inline constexpr std::size_t kDefaultAcpOutputCapBytes = std::size_t{4} * 1024 * 1024;
// How often the live ACP UI stream polls while something in it is live.
inline constexpr std::int64_t kAcpUiPollMs = 500;

// The output buffers of a running ACP backend process: the same objects its process manager writes into.
struct AcpLiveOutput {
  std::shared_ptr<internal::spawn::Buffer> stdout;
  std::shared_ptr<internal::spawn::Buffer> stderr;
};

// The live ACP UI's pieces (a live stdio object is {"stdout": <text>, "stderr": <text>}).
std::optional<std::string> stdio_content_preview(const boost::json::value& stdio);
boost::json::value metadata_with_live_stdio(const boost::json::value& metadata,
                                            const boost::json::value& stdio);
acp::AcpUiNode live_acp_run_node(acp::AcpUiNode node, const boost::json::value& stdio);
acp::AcpUiNode live_acp_session_node(acp::AcpUiNode node, const boost::json::value& stdio,
                                     const std::string& run_id);
std::optional<acp::AcpUiTimelineEntry> live_acp_output_timeline_entry(const acp::AcpRun& run,
                                                                      const boost::json::value& stdio,
                                                                      acp::AcpTime now);

class Gateway;

class AcpHttp {
 public:
  // `output_cap_bytes`: what each captured output stream of a backend keeps.
  AcpHttp(Gateway& gateway, std::size_t output_cap_bytes)
      : gateway_(gateway), output_cap_bytes_(output_cap_bytes) {}

  // Opens the process manager the backends run under (its root under `home`); `run_processes` serves it
  // until the gateway stops.
  void open_process_manager(const std::string& home) {
    process_manager_ = std::make_unique<internal::spawn::Manager>(home);
  }
  platform::Task<void> run_processes() { return process_manager_->start(); }

  // The runs whose backend processes this gateway runs, by run id (both maps hold the same ids).
  const std::map<std::string, internal::spawn::Process>& active_acp_processes() const {
    return active_acp_processes_;
  }
  const std::map<std::string, AcpLiveOutput>& active_acp_outputs() const { return active_acp_outputs_; }

  // The analysis executor of the gateway's job engine: ACP-mode requests as gateway ACP runs, every other
  // request through the job package's default executor.
  job::AnalysisExecutor analysis_executor();
  platform::Task<job::OrText<job::AnalysisExecution>> execute_analysis_via_acp(job::AnalysisRequest request);
  // Starts the recorded ACP run and runs its backend to the end; `stop`, when given, is polled while it runs
  // and cancels the run once it holds. The outcome, or the text of why the backend never ran.
  platform::Task<std::variant<AcpProcessOutcome, std::string>> run_job_acp_process(
      std::string run_id, acp::AcpSession session, acp::AcpTarget target, acp::AcpLaunchPlan plan,
      acp::AcpRunRequest request, acp::AcpTime started, std::function<bool()> stop);
  // The child-run executor of the gateway's job engine: child runs whose subjob step asks for mode "acp" run
  // their single analysis step as a gateway ACP run; every other child run is declined (run locally).
  job::ChildRunExecutor job_child_run_executor();
  platform::Task<job::OrText<job::ChildRunOutcome>> execute_child_run_via_acp(job::ChildRunRequest request);
  // The child's Running step record, saved; and the same record ended with the values given, saved.
  platform::Task<job::JobStepRun> child_run_step_started(job::JobRun run, job::WorkflowStepDefinition step,
                                                         std::int32_t at);
  platform::Task<void> finish_child_run_step(job::JobStepRun record, job::RunStatus status, std::int32_t at,
                                             std::optional<boost::json::value> output,
                                             std::optional<std::string> summary,
                                             std::optional<std::string> error, std::vector<std::string> logs);
  // Finishes the ACP run (an unknown run is skipped) and settles its session.
  platform::Task<void> settle_job_acp_run(std::string run_id, std::string session_id, std::string status,
                                          acp::AcpTime at, std::optional<boost::json::value> result,
                                          std::optional<std::string> error);
  // Runs the backend process of ACP run `run_id` to its end: the outcome, or the text of why it was never
  // started. Raises what the credentials check or the wait raised.
  platform::Task<std::variant<AcpProcessOutcome, std::string>> execute_managed_acp_process(
      std::string run_id, acp::AcpLaunchPlan plan, acp::AcpRunRequest request);
  // Settles the ACP runs recorded "running" or "cancelling" whose backend no process runs any more (the
  // gateway that ran it died; its run lock is free) as failed, with their sessions. Run at start.
  platform::Task<void> settle_interrupted_acp_runs();
  // Kills the process groups of the running ACP backends: what a backend started goes with it, as the
  // gateway ends (the backend itself dies with the gateway, its parent-death signal).
  void kill_backend_groups() const;
  // Runs the backend of a started run and records its end: the cache entry under `idempotency_key`, the
  // session's settlement, then the run.
  platform::Task<void> execute_acp_agent_async(std::string run_id, std::string session_id,
                                               acp::AcpLaunchPlan plan, acp::AcpRunRequest request,
                                               std::string idempotency_key);
  // Settles a session after one of its runs ended: removed when detaching, reset when resetting, else
  // "failed" with the error for a failed run and "attached" otherwise. A missing session is skipped.
  platform::Task<void> finalize_acp_session_after_run(std::string session_id, std::string run_status,
                                                      std::int32_t at, std::optional<std::string> error);
  // The session's local run that is still going (newest first), or none.
  std::optional<acp::AcpRun> active_acp_run_for_session(const std::string& session_id) const;
  // Asks the run's backend process to stop: true when SIGTERM was sent, false when this gateway runs no
  // process for it, or the failure text. A process still there 5,000 ms later gets SIGKILL.
  std::variant<bool, std::string> cancel_active_acp_run(const std::string& run_id);
  // Resets the session at once, or cancels its local run and marks it "resetting": the session record, or
  // the failure text.
  platform::Task<std::variant<acp::AcpSession, std::string>> request_acp_session_reset(
      acp::AcpSession session);
  // Marks a live run "cancelling" and signals its backend, unless the backend ended meanwhile; the session's
  // answer, or the text of a signal that failed.
  platform::Task<std::variant<acp::AcpSession, std::string>> cancel_marked_acp_run(std::string run_id,
                                                                                   std::string reason,
                                                                                   acp::AcpTime at,
                                                                                   acp::AcpSession kept);
  void register_active_acp_run(const std::string& run_id, internal::spawn::Process process,
                               std::shared_ptr<internal::spawn::Buffer> stdout_buffer,
                               std::shared_ptr<internal::spawn::Buffer> stderr_buffer);
  void clear_active_acp_run(const std::string& run_id);
  void mark_acp_run_cancel_requested(const std::string& run_id);
  bool consume_acp_run_cancel_requested(const std::string& run_id);
  // The live ACP UI: the stored view with the output of the backends this process runs now.
  acp::AcpUiSnapshot build_live_acp_ui_snapshot() const;
  static bool acp_ui_is_live(const acp::AcpUiSnapshot& snapshot);
  std::optional<boost::json::value> active_acp_stdio(const std::string& run_id) const;
  // The ACP API: the RPC methods and the HTTP handlers (the gateway's method and route tables,
  // core/routes.cpp, name what each answers).
  platform::Task<void> handle_acp_targets_list_method(const protocol::RequestFrame& frame,
                                                      internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_targets_get_method(const protocol::RequestFrame& frame,
                                                     internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_sessions_list_method(const protocol::RequestFrame& frame,
                                                       internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_sessions_get_method(const protocol::RequestFrame& frame,
                                                      internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_runs_list_method(const protocol::RequestFrame& frame,
                                                   internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_runs_get_method(const protocol::RequestFrame& frame,
                                                  internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_sessions_run_method(const protocol::RequestFrame& frame,
                                                      internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_run_acp_session(internal::httpx::Request& request,
                                              internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_runs_cancel_method(const protocol::RequestFrame& frame,
                                                     internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_cancel_acp_run(internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_sessions_reset_method(const protocol::RequestFrame& frame,
                                                        internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_reset_acp_session(internal::httpx::Request& request,
                                                internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_detach_acp_session(internal::httpx::Request& request,
                                                 internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_sessions_create_method(const protocol::RequestFrame& frame,
                                                         internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_acp_session(internal::httpx::Request& request,
                                                 internal::httpx::ResponseWriter& writer);
  // The opened session, or the refusal (code, message) of a create request.
  platform::Task<std::variant<acp::AcpSession, protocol::ErrorShape>> create_acp_session(
      const protocol::Json& params);
  platform::Task<void> handle_list_acp_targets(internal::httpx::Request& request,
                                               internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_acp_target(internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_acp_sessions(internal::httpx::Request& request,
                                                internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_acp_session(internal::httpx::Request& request,
                                              internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_acp_runs(internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_acp_run(internal::httpx::Request& request,
                                          internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_ui_get_method(const protocol::RequestFrame& frame,
                                                internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_acp_ui_events_method(const protocol::RequestFrame& frame,
                                                   internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_acp_ui(internal::httpx::Request& request,
                                         internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_acp_ui_events(internal::httpx::Request& request,
                                                internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_stream_acp_ui_events(internal::httpx::Request& request,
                                                   internal::httpx::ResponseWriter& writer);

 private:
  static platform::Task<job::OrText<std::optional<job::ChildRunOutcome>>> run_child_request(
      std::weak_ptr<Gateway> self, job::ChildRunRequest request);
  // The child's step record and run ended Failed with the text.
  platform::Task<void> close_failed_child_run(job::JobStepRun record, std::int32_t at, std::string text,
                                              std::vector<std::string> logs);
  static platform::Task<job::OrText<job::AnalysisExecution>> run_analysis_request(
      std::weak_ptr<Gateway> self, job::AnalysisRequest request);
  Gateway& gateway_;
  std::size_t output_cap_bytes_;
  std::unique_ptr<internal::spawn::Manager> process_manager_;
  std::map<std::string, internal::spawn::Process> active_acp_processes_;
  std::map<std::string, AcpLiveOutput> active_acp_outputs_;
  std::map<std::string, bool> acp_cancel_requests_;
};

}  // namespace gateway::server
