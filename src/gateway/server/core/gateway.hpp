#pragma once
// The gateway: one loopback HTTP service with its access token, chat-session store, idempotency cache,
// event logs and channel extensions. `create` binds the server and builds the state; `start` serves it with
// the tick loop and the background services until a shutdown request.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/ui.hpp"
#include "channel/extension.hpp"
#include "channel/registry.hpp"
#include "gateway/protocol/frames.hpp"
#include "gateway/server/acp/api.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "gateway/server/chat/channel_manager.hpp"
#include "gateway/server/chat/channel_sessions.hpp"
#include "gateway/server/chat/channel_state.hpp"
#include "gateway/server/chat/chat_commands.hpp"
#include "gateway/server/core/events.hpp"
#include "gateway/server/core/http_error.hpp"
#include "gateway/server/core/routes.hpp"
#include "gateway/server/core/sessions.hpp"
#include "gateway/server/cowork/cowork_http.hpp"
#include "gateway/server/jobs/jobs_http.hpp"
#include "gateway/server/runs/agent_run.hpp"
#include "gateway/server/runs/coordination.hpp"
#include "gateway/server/runs/mailbox.hpp"
#include "gateway/server/runs/pipeline.hpp"
#include "gateway/server/runs/runs_http.hpp"
#include "internal/httpx/server.hpp"
#include "internal/pino/logger.hpp"
#include "internal/spawn/manager.hpp"
#include "platform/async.hpp"
#include "trelmont/uuid/generator.hpp"

namespace channel {
class WebSocketClientRuntimeManager;
}
namespace acp {
class AcpRuntime;
}
namespace security {
class SecurityRuntime;
}
namespace tarnwick {
class Tarnwick;
}
namespace job {
class SystemStore;
class GatewayJobApp;
class RuntimeManager;
struct JobDefinition;
struct JobRun;
struct JobNotifyTarget;
struct TriggerSource;
struct E2EStarterAttachment;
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
namespace plugin {
class PluginRuntime;
}
namespace workspace {
class WorkspaceRuntime;
}

namespace gateway::server {

// The request, writer and frame types every handler of the server is written in.
using internal::httpx::Method;
using internal::httpx::Request;
using internal::httpx::ResponseWriter;
using protocol::ErrorShape;
using protocol::Json;
using protocol::RequestFrame;
using protocol::ResponseFrame;

inline constexpr std::int32_t kProtocolVersion = 1;
inline constexpr std::int32_t kMaxPayload = 10 * 1024 * 1024;
// Bytes of webhook bodies being read at once, across all connections.
inline constexpr std::size_t kWebhookBodyBudgetBytes = std::size_t{16} << 20;
// What the bodies of one webhook route, or of one peer address, may hold of that budget at once: a quarter,
// or one body of the largest size when that is more, so the others always keep the rest.
inline constexpr std::size_t kWebhookBodyShareBytes =
    std::max(kWebhookBodyBudgetBytes / 4, static_cast<std::size_t>(kMaxPayload));
inline constexpr std::int32_t kMaxBufferedBytes = 16 * 1024 * 1024;
inline constexpr std::int32_t kTickIntervalMs = 30000;
inline constexpr std::size_t kDefaultAgentEventCapacity = 10000;
// The share of the connection limit (percent) kept for clients that presented the token.
inline constexpr unsigned kTrustedConnectionSharePercent = 25;
// Captured output of an ACP backend kept per stream (head and tail), live and in the stored result alike.
inline constexpr std::size_t kDefaultAcpOutputCapBytes = std::size_t{4} * 1024 * 1024;
// The longest line of the gateway's own log: a record beyond it is cut and says how much was cut.
inline constexpr std::size_t kDefaultLogRecordBytes = std::size_t{16} * 1024;
// How often the live ACP UI stream polls while something in it is live.
inline constexpr std::int64_t kAcpUiPollMs = 500;
// Most coordinations running at once, and most subtask agent runs of one coordination at once.
inline constexpr std::int32_t kMaxRunningCoordinations = 10;
inline constexpr std::size_t kMaxParallelSubtasks = 4;
// The longest agent.wait.
inline constexpr std::int32_t kMaxAgentWaitMs = 600000;

struct GatewayOptions {
  std::int32_t port = 18123;
  std::optional<std::string> cwd;
  std::optional<std::string> home;
  // Used as given (not trimmed, not written to the token file).
  std::optional<std::string> token;
  std::shared_ptr<trelmont::uuid::Source> uuid_source;
  std::int64_t tick_interval_ms = kTickIntervalMs;
  std::function<std::int64_t()> clock = current_time_ms;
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

// A new access token: 32 bytes of the system's random source in standard Base64 (44 characters).
std::string generate_token();

// The 48 published RPC method names, in dispatch order.
const std::vector<std::string>& supported_rpc_methods();

// The pieces of a request path between its slashes, empty ones kept: "/v1/jobs" is "", "v1", "jobs".
std::vector<std::string_view> split_path_segments(std::string_view path);
// The raw id of a path "<prefix><id><suffix>" whose id holds no slash; none for any other path.
std::optional<std::string> path_id_between(std::string_view path, std::string_view prefix,
                                           std::string_view suffix);

// The index document of GET /.
protocol::Json index_document();

// The operator UI: locations under a base directory, content types and the page shown without a bundle.
std::string gateway_operator_ui_build_dir(const std::string& base);
std::string gateway_operator_ui_dist_root(const std::string& base);
std::string_view operator_ui_content_type(std::string_view relative_path);
std::string ui_not_built_html(const std::string& dist_root, const std::string& build_dir);

// The channel routes' frame conversions: the request frame of the RPC method for the JSON body.
std::variant<protocol::RequestFrame, protocol::ErrorShape> parse_http_channel_configure_params(
    const std::string& channel_id, const protocol::Json& body);
std::variant<protocol::RequestFrame, protocol::ErrorShape> parse_http_channel_start_params(
    const std::string& channel_id, const protocol::Json& body);
std::variant<protocol::RequestFrame, protocol::ErrorShape> parse_http_channel_stop_params(
    const std::string& channel_id, const protocol::Json& body);

// The trimmed string member `key` of the frame's params, or the refusal naming `label` (the request):
// "missing_params" without params, "invalid_params" for params that are not an object, "missing_<key>" for
// a member that is absent, not a string or blank.
std::variant<std::string, protocol::ErrorShape> rpc_required_string_param(const protocol::RequestFrame& frame,
                                                                          std::string_view key,
                                                                          std::string_view label);

// The hit limit of a memory search: a JSON number truncated toward zero into 32 bits (saturating), else 5.
std::int32_t memory_search_limit(const protocol::Json* max_hits);

// The extension connector's view of a dial request's metadata.
std::optional<std::string> websocket_request_url(const channel::WebSocketDialRequest& request);
channel::FieldMap websocket_request_headers(const channel::WebSocketDialRequest& request);
channel::WebSocketClientConnector gateway_websocket_connector();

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
// Runs `task` to its end; a failure other than a cancel goes no further than a Warn record of `prefix` and
// the error's text.
platform::Task<void> warn_on_failure(std::shared_ptr<Gateway> gateway, platform::Task<void> task,
                                     std::string prefix);

class Gateway : public std::enable_shared_from_this<Gateway> {
 public:
  // Builds the gateway (raises on the first hard failure; tolerated failures are logged at Warn).
  static platform::Task<std::shared_ptr<Gateway>> create(GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves until a shutdown request has been carried out.
  platform::Task<void> start();
  platform::Task<void> run_tick_interval(std::int64_t interval_ms);
  // Queues Shutdown for the gateway-event listener.
  void request_shutdown();

  // The one request handler of the HTTP server (behind the CORS wrapper).
  platform::Task<void> handle_request(internal::httpx::Request& request,
                                      internal::httpx::ResponseWriter& writer);
  // One RPC request frame: the method's handler, or "method_not_found".
  platform::Task<void> handle_request_frame(const protocol::RequestFrame& frame,
                                            internal::httpx::ResponseWriter& writer);
  static platform::Task<void> send_response(internal::httpx::ResponseWriter& writer,
                                            const protocol::ResponseFrame& frame);

  // Enters a channel extension in the extension registry (webhooks) and the channel registry.
  void register_extension(std::shared_ptr<channel::ChannelExtension> extension);
  // What the gateway's channels hand their inbound traffic to: this gateway, held weakly (a channel the
  // gateway owns must not keep the gateway alive).
  std::shared_ptr<channel::MessageHandler> message_handler();

  // ---- chat conversations ----
  // The reply to one inbound chat message: security commands, the direct-message policy, then an agent
  // turn. Raises the error of a failed step (a failed turn is a reply, not an error).
  platform::Task<channel::Message> handle_message(std::string channel_id, std::string account_id,
                                                  channel::Message message);
  // A channel's "cancel" or "force_cancel" of a chat's running answer; anything else is ignored.
  platform::Task<void> handle_event(std::string channel_id, std::string account_id,
                                    channel::ChannelEvent event);
  // A text reply to `inbound` from the account, with a fresh id.
  channel::Message channel_reply_message(const std::string& channel_id, const std::string& account_id,
                                         const channel::Message& inbound, std::string text);
  bool cancel_active_channel_session(const std::string& key) const {
    return active_channel_sessions_.cancel(key);
  }
  // Cancels the key's running turn, forgets its chat session and its registration: whether a turn ran.
  platform::Task<bool> force_cancel_active_channel_session(std::string key);
  const ActiveChannelSessions& active_channel_sessions() const { return active_channel_sessions_; }
  // The primary model named by the first tarnwick.json that names one; never raises.
  platform::Task<std::optional<std::string>> configured_primary_model_for_cwd(std::string cwd) const;
  // Sends a "progress" message with the stage word; a refused send is logged at Warn.
  platform::Task<void> send_channel_progress_message(std::string channel_id, std::string account_id,
                                                     channel::Message inbound, std::string stage);

  // ---- chat commands (chat_command_*.cpp) ----
  // The reply to a job chat command (or a plan-mode note, or a "/resume" reply), or none for any other
  // message. `native_allowed` is the command policy's answer, read once for the message.
  platform::Task<std::optional<channel::Message>> handle_job_chat_command(std::string channel_id,
                                                                          std::string account_id,
                                                                          channel::Message message,
                                                                          bool native_allowed);
  // The reply to an ACP chat command, or none for any other text.
  platform::Task<std::optional<channel::Message>> handle_acp_chat_command(std::string channel_id,
                                                                          std::string account_id,
                                                                          channel::Message message,
                                                                          bool native_allowed);
  // The chat's ACP sessions that take a run ("attached" or "running"), most recently updated first.
  std::vector<acp::AcpSession> routable_acp_sessions(const std::string& session_key) const;
  // Runs the session's backend with the message to its end and settles the session and the run.
  platform::Task<AcpChatRunResult> run_bound_acp_session(acp::AcpSession session, std::string message);
  // The job application service the chat commands plan, confirm and inspect with (the gateway's own).
  platform::Task<job::GatewayJobApp*> chat_job_app();
  // Replacements for how the chat commands start and stop runs (unset: the gateway's job runs).
  ChatJobRunControl& chat_job_runs() { return chat_job_runs_; }
  // A new version-4 UUID from the gateway's random source, in its text form.
  std::string new_uuid() { return uuids_.v4().to_string(); }
  // ---- starter attachments ----
  void remember_thread_attachments(const std::string& channel_id, const std::string& account_id,
                                   const channel::Message& message);
  std::vector<job::E2EStarterAttachment> thread_starter_attachments(const std::string& channel_id,
                                                                    const std::string& account_id,
                                                                    const channel::Message& message) const;
  // The Feishu message resource an attachment names, downloaded with the account of the run input.
  // The bytes are streamed into `destination`.
  platform::Task<StarterAttachmentFetch> fetch_starter_attachment(job::E2EStarterAttachment attachment,
                                                                  std::optional<boost::json::value> input,
                                                                  std::string destination);
  // Saves the run's starter attachments into its workspace and stores them as artifacts: the run input to
  // run with (unchanged for a run or definition the job store does not hold).
  platform::Task<std::optional<boost::json::value>> materialize_starter_attachments_for_run(
      std::string run_id, std::optional<boost::json::value> input);

  // ---- job work over ACP ----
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

  // ---- channels ----
  ChannelManager& channel_manager() { return channels_; }
  ChannelStateStore& channel_state() { return channel_state_; }
  security::SecurityRuntime& security() { return *security_; }
  // The DM policy of the account, from the gateway's channel state ("pairing" when none is set).
  std::string configured_dm_policy(const std::string& channel_id, const std::string& account_id) const;
  // The approval scope of a message: channel:account:chat, and ":thread" for a thread that is not blank.
  static std::string security_scope_key(const std::string& channel_id, const std::string& account_id,
                                        const channel::Message& message);
  // Configures every stored channel again and starts its accounts marked for start.
  platform::Task<void> restore_channel_runtime();

  // Appends one agent event for the event stream.
  void publish_agent_event(protocol::AgentEventPayload event) { agent_events_.put(std::move(event)); }

  std::int32_t port() const { return port_; }
  const std::string& auth_token() const { return auth_token_; }
  const std::string& home() const { return home_; }
  const std::string& cwd() const { return cwd_; }
  std::int32_t started_at_ms() const { return started_at_ms_; }
  std::int32_t pending_requests() const { return pending_requests_; }
  SessionManager& sessions() { return sessions_; }
  DedupeCache& dedupe() { return dedupe_; }
  const AgentEventLog& agent_events() const { return agent_events_; }
  const channel::ExtensionRegistry& extension_registry() const { return extension_registry_; }
  const channel::ChannelRegistry& channel_registry() const { return channels_.registry(); }
  const internal::pino::Logger& logger() const { return logger_; }
  // The ACP targets, sessions and runs that the ACP API serves.
  acp::AcpRuntime& acp_runtime() { return *acp_runtime_; }
  // The job store (memories, artifacts, runs) under the product directory's jobs root, loaded at creation.
  job::SystemStore& job_store() { return *job_store_; }

  // Runs the backend process of ACP run `run_id` to its end: the outcome, or the text of why it was never
  // started. Raises what the credentials check or the wait raised.
  platform::Task<std::variant<AcpProcessOutcome, std::string>> execute_managed_acp_process(
      std::string run_id, acp::AcpLaunchPlan plan, acp::AcpRunRequest request);
  // Settles the ACP runs recorded "running" or "cancelling" whose backend no process runs any more (the
  // gateway that ran it died; its run lock is free) as failed, with their sessions. Run at start.
  platform::Task<void> settle_interrupted_acp_runs();
  // At SIGTERM or SIGHUP: ends the process groups of the running ACP backends, then lets the signal take its
  // default course (the gateway ends with 128 + its number, as without the watch).
  platform::Task<void> end_acp_groups_at_signal();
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
  // The runs whose backend processes this gateway runs, by run id (both maps hold the same ids).
  const std::map<std::string, internal::spawn::Process>& active_acp_processes() const {
    return active_acp_processes_;
  }
  const std::map<std::string, AcpLiveOutput>& active_acp_outputs() const { return active_acp_outputs_; }
  // The live ACP UI: the stored view with the output of the backends this process runs now.
  acp::AcpUiSnapshot build_live_acp_ui_snapshot() const;
  static bool acp_ui_is_live(const acp::AcpUiSnapshot& snapshot);
  std::optional<boost::json::value> active_acp_stdio(const std::string& run_id) const;
  // ---- agent runs, pipelines, mailboxes and coordinations ----
  // One agent turn for run `run_id`, recorded in the run table: the result object, or the error of a failed
  // run. Raises what saving the session store raised.
  platform::Task<std::variant<protocol::Json, protocol::ErrorShape>> execute_agent(
      std::string run_id, protocol::AgentParams params);
  // execute_agent, then the outcome in the idempotency cache under `idempotency_key`.
  platform::Task<void> execute_agent_async(std::string run_id, std::string idempotency_key,
                                           protocol::AgentParams params);
  // Asks the running agent turns whose session key starts with `prefix` to stop: how many were asked.
  std::size_t cancel_agent_runs_with_session_prefix(const std::string& prefix);
  const AgentRunTable& agent_runs() const { return agent_runs_; }
  PipelineManager& pipelines() { return pipelines_; }
  MailboxManager& mailboxes() { return mailboxes_; }
  Coordinator& coordinations() { return coordinator_; }
  // Runs a started pipeline's stages one after another until it is finished, gone or out of stages.
  platform::Task<void> run_pipeline(std::string pipeline_id);
  // Runs a started coordination's pending subtasks as parallel agent runs.
  platform::Task<void> run_coordination(std::string coordination_id);
  std::int64_t now_ms() const { return clock_(); }
  // The root task group of the running gateway, or null before start and after stop.
  platform::TaskGroup* root_group() const;

  // ---- job runs ----
  struct JobNoticeQueue;
  job::GatewayJobApp& job_app() { return *job_app_; }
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
  // The jobs API: false when the method or route is none of its own.
  platform::Task<bool> handle_jobs_method(const protocol::RequestFrame& frame,
                                          internal::httpx::ResponseWriter& writer);
  // The jobs API over HTTP.
  JobsHttp& jobs_http() { return jobs_http_; }
  // Agent runs, pipelines, mailboxes and coordinations over HTTP.
  RunsHttp& runs_http() { return runs_http_; }
  // Cowork sessions over HTTP.
  CoworkHttp& cowork_http() { return cowork_http_; }

 private:
  friend class JobsHttp;
  friend class RunsHttp;
  friend class CoworkHttp;
  static platform::Task<job::OrText<std::optional<job::ChildRunOutcome>>> run_child_request(
      std::weak_ptr<Gateway> self, job::ChildRunRequest request);
  // The child's step record and run ended Failed with the text.
  platform::Task<void> close_failed_child_run(job::JobStepRun record, std::int32_t at, std::string text,
                                              std::vector<std::string> logs);
  static platform::Task<job::OrText<job::AnalysisExecution>> run_analysis_request(
      std::weak_ptr<Gateway> self, job::AnalysisRequest request);
  Gateway(GatewayOptions& options, internal::httpx::Server server, std::string home, std::string cwd,
          std::string token);

  platform::Task<void> resolve_token_file(std::string path);
  platform::Task<void> listen_gateway_events(platform::TaskGroup& group);
  platform::Task<void> warn(std::string prefix, std::exception_ptr error) const;
  // Runs `step` to its end; its failure goes no further than a Warn record of `prefix` and the error's text.
  platform::Task<void> tolerate(platform::Task<void> step, std::string prefix) const;

  // The HTTP routes, walked in order by `dispatch_route` (core/routes.cpp).
  static const std::vector<Route>& routes();
  // True when a route answered the request; false when none took its path.
  platform::Task<bool> dispatch_route(internal::httpx::Request& request,
                                      internal::httpx::ResponseWriter& writer, std::string_view target,
                                      const std::vector<std::string_view>& segments);

  // Handlers.
  platform::Task<void> handle_index(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_health(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_shutdown_request(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_events_stream(internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_operator_ui(std::vector<std::string> parts,
                                          internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_webhook(internal::httpx::Request& request, std::string channel_segment,
                                      internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_rpc(internal::httpx::Request& request, internal::httpx::ResponseWriter& writer);
  platform::Task<std::string> read_body(internal::httpx::Request& request);

  // Chat conversations.
  platform::Task<std::optional<std::string>> handle_security_chat_command(const std::string& channel_id,
                                                                          const std::string& account_id,
                                                                          const channel::Message& message);
  platform::Task<channel::Message> run_channel_agent_turn(std::string channel_id, std::string account_id,
                                                          channel::Message message, std::string key);
  platform::Task<void> store_channel_session(std::string key, std::string conversation_id,
                                             std::string channel_id, std::string cwd, std::string model_name,
                                             std::optional<std::string> provider_override);
  // The channel API: false when the method or route is none of its own.
  platform::Task<bool> handle_channels_method(const protocol::RequestFrame& frame,
                                              internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_channels(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_channel(std::string id, internal::httpx::ResponseWriter& writer);
  // `action` is configure, start or stop.
  platform::Task<void> handle_channel_action(internal::httpx::Request& request, std::string id,
                                             std::string action, internal::httpx::ResponseWriter& writer);
  platform::Task<protocol::ResponseFrame> channels_configure(const protocol::RequestFrame& frame);
  platform::Task<protocol::ResponseFrame> channels_start_or_stop(const protocol::RequestFrame& frame,
                                                                 bool start);
  // The operator's side of DM pairing: GET /v1/security/pairings, POST /v1/security/pairings/approve.
  platform::Task<void> handle_list_pairings(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_approve_pairing(internal::httpx::Request& request,
                                              internal::httpx::ResponseWriter& writer);

  // The memories, artifacts, plugins, extensions and workspace views: false when the method is none of
  // their own.
  platform::Task<bool> handle_data_method(const protocol::RequestFrame& frame,
                                          internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_memories(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_memory(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_memory(internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_search_memories(internal::httpx::Request& request,
                                              internal::httpx::ResponseWriter& writer);
  platform::Task<protocol::ResponseFrame> handle_memories_create_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame handle_memories_list_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_memories_get_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_memories_search_method(const protocol::RequestFrame& frame) const;
  // The stored record of a new memory, or the refusal of its write request.
  platform::Task<std::variant<protocol::Json, protocol::ErrorShape>> create_memory(
      const protocol::Json& value);
  std::variant<protocol::Json, protocol::ErrorShape> search_memories(const protocol::Json& value) const;
  platform::Task<void> handle_list_artifacts(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_artifact(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<protocol::ResponseFrame> handle_artifacts_get_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame handle_artifacts_list_method(const protocol::RequestFrame& frame) const;
  platform::Task<void> handle_list_plugins(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_plugin(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_list_extensions(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_extension(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_workspace(internal::httpx::ResponseWriter& writer);
  protocol::ResponseFrame handle_plugins_list_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_plugins_get_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame handle_workspace_get_method(const protocol::RequestFrame& frame) const;

  // RPC methods.
  protocol::ResponseFrame connect_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame health_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame sessions_list_method(const protocol::RequestFrame& frame) const;
  platform::Task<protocol::ResponseFrame> sessions_reset_method(const protocol::RequestFrame& frame);
  protocol::ResponseFrame config_get_method(const protocol::RequestFrame& frame) const;
  protocol::HealthPayload health_payload() const;

  // The ACP API: false when the method or route is none of its own.
  platform::Task<bool> handle_acp_method(const protocol::RequestFrame& frame,
                                         internal::httpx::ResponseWriter& writer);
  platform::Task<bool> handle_acp_route(internal::httpx::Request& request,
                                        internal::httpx::ResponseWriter& writer);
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

  // The request body as JSON: 413 past the size limit, 400 "invalid_utf8" or "parse_error".
  platform::Task<protocol::Json> read_json_request_body(internal::httpx::Request& request);
  platform::Task<void> handle_agent(internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer);
  // The RPC methods agent (agent.run), agent.wait, runs.list and runs.get: false for any other method.
  platform::Task<bool> handle_agent_run_method(const protocol::RequestFrame& frame,
                                               internal::httpx::ResponseWriter& writer);
  // One cowork agent turn: the entry grown by the turn's messages and its answer, or the turn's error.
  platform::Task<std::variant<SessionEntry, protocol::ErrorShape>> execute_cowork_agent_message(
      SessionEntry entry, std::string cwd, std::string message, std::string selector);
  // {"session": <detail>} with the plan preview and the linked job records.
  protocol::Json cowork_session_answer(const std::string& key, const SessionEntry& entry) const;
  // The state with the note added and the candidate planned again from the request and all notes.
  platform::Task<PlanModeState> replan_cowork_plan_mode(PlanModeState state, std::string note);
  // Runs `task` in the root group (or here before start), its failure logged at Warn.
  platform::Task<void> run_detached(platform::Task<void> task, std::string what);
  platform::Task<void> run_coordination_subtask(std::string coordination_id, SubTask subtask,
                                                std::shared_ptr<platform::Semaphore> slots);

  trelmont::uuid::Generator uuids_;
  internal::httpx::Server server_;
  std::int32_t port_;
  platform::Queue<GatewayEvent> events_;
  std::string auth_token_;
  SessionManager sessions_;
  DedupeCache dedupe_;
  internal::pino::Logger logger_;
  std::string home_;
  std::string cwd_;
  std::function<std::int64_t()> clock_;
  std::int64_t tick_interval_ms_;
  std::int32_t started_at_ms_ = 0;
  std::int32_t pending_requests_ = 0;
  AgentEventLog agent_events_;
  std::size_t acp_output_cap_bytes_ = kDefaultAcpOutputCapBytes;
  ChannelManager channels_;
  ChannelStateStore channel_state_;
  std::shared_ptr<security::SecurityRuntime> security_;
  ActiveChannelSessions active_channel_sessions_;
  SessionTurnLocks channel_turn_locks_;
  ChatJobRunControl chat_job_runs_;
  channel::ExtensionRegistry extension_registry_;
  std::unique_ptr<channel::WebSocketClientRuntimeManager> websocket_runtime_manager_;
  std::optional<channel::WebSocketClientRuntime> websocket_runtime_;
  std::vector<std::string> allowed_origins_;
  std::shared_ptr<acp::AcpRuntime> acp_runtime_;
  std::unique_ptr<job::GatewayJobApp> job_app_;
  job::SystemStore* job_store_ = nullptr;  // the job app's store
  JobsHttp jobs_http_{*this};
  RunsHttp runs_http_{*this};
  CoworkHttp cowork_http_{*this};
  // The tasks executing job runs, by run id, and the notices waiting per chat target.
  std::map<std::string, std::shared_ptr<platform::TaskGroup>> active_job_tasks_;
  std::map<std::string, std::shared_ptr<JobNoticeQueue>> job_notice_queues_;
  std::shared_ptr<plugin::PluginRuntime> plugins_;
  std::shared_ptr<workspace::WorkspaceRuntime> workspace_;
  std::unique_ptr<internal::spawn::Manager> process_manager_;
  std::map<std::string, internal::spawn::Process> active_acp_processes_;
  std::map<std::string, AcpLiveOutput> active_acp_outputs_;
  std::map<std::string, bool> acp_cancel_requests_;
  AgentRunTable agent_runs_;
  PipelineManager pipelines_;
  MailboxManager mailboxes_;
  Coordinator coordinator_;
  std::size_t max_parallel_subtasks_ = kMaxParallelSubtasks;
  // The task groups of agent turns now running, by run id, and the runs asked to stop.
  std::map<std::string, platform::TaskGroup*> agent_run_groups_;
  std::map<std::string, bool> agent_run_cancels_;
  // Idempotency keys of accepted runs still going, to the run id they started.
  std::map<std::string, std::string> agent_run_keys_;
  StarterAttachmentSettings starter_attachment_settings_;
  std::unique_ptr<ThreadAttachmentTable> thread_attachments_;
};

}  // namespace gateway::server
