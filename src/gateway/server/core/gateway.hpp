#pragma once
// The gateway: one loopback HTTP service with its access token, chat-session store, idempotency cache,
// event logs and channel extensions. `create` binds the server and builds the state (from core/options.hpp);
// `start` serves it with the tick loop and the background services until a shutdown request. The areas of its
// HTTP surface and its job engine are classes of their own over this state (chat/, acp/, jobs/, runs/,
// cowork/, core/*_http.hpp).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/extension.hpp"
#include "channel/registry.hpp"
#include "gateway/protocol/frames.hpp"
#include "gateway/server/acp/acp_http.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "gateway/server/chat/channel_manager.hpp"
#include "gateway/server/chat/channel_state.hpp"
#include "gateway/server/chat/chat_http.hpp"
#include "gateway/server/core/events.hpp"
#include "gateway/server/core/http_error.hpp"
#include "gateway/server/core/options.hpp"
#include "gateway/server/core/plugins_http.hpp"
#include "gateway/server/core/routes.hpp"
#include "gateway/server/core/rpc_http.hpp"
#include "gateway/server/core/sessions.hpp"
#include "gateway/server/cowork/cowork_http.hpp"
#include "gateway/server/jobs/data_http.hpp"
#include "gateway/server/jobs/job_runs.hpp"
#include "gateway/server/jobs/jobs_http.hpp"
#include "gateway/server/runs/agent_run.hpp"
#include "gateway/server/runs/coordination.hpp"
#include "gateway/server/runs/mailbox.hpp"
#include "gateway/server/runs/pipeline.hpp"
#include "gateway/server/runs/runs_http.hpp"
#include "internal/httpx/server.hpp"
#include "internal/pino/logger.hpp"
#include "internal/spawn/manager.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"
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
namespace job {
class SystemStore;
class GatewayJobApp;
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
// The share of the connection limit (percent) kept for clients that presented the token.
inline constexpr unsigned kTrustedConnectionSharePercent = 25;

// The index document of GET /.
protocol::Json index_document();

// The operator UI: locations under a base directory, content types and the page shown without a bundle.
std::string gateway_operator_ui_build_dir(const std::string& base);
std::string gateway_operator_ui_dist_root(const std::string& base);
std::string_view operator_ui_content_type(std::string_view relative_path);
std::string ui_not_built_html();

class Gateway;
// Runs `task` to its end; a failure other than a cancel only gets a Warn record: `prefix` and its text.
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
  static platform::Task<void> send_response(internal::httpx::ResponseWriter& writer,
                                            const protocol::ResponseFrame& frame);
  // The frame as the request's whole answer: sent, then the answer ended (the handler may go on).
  static platform::Task<void> send_whole_response(internal::httpx::ResponseWriter& writer,
                                                  protocol::ResponseFrame frame);

  // Enters a channel extension in the extension registry (webhooks) and the channel registry.
  void register_extension(std::shared_ptr<channel::ChannelExtension> extension);
  // The channels' inbound handler: this gateway, held weakly (a channel it owns must not keep it alive).
  std::shared_ptr<channel::MessageHandler> message_handler();

  // A new version-4 UUID from the gateway's random source, in its text form; the source itself.
  std::string new_uuid() { return uuids_.v4().to_string(); }
  trelmont::uuid::Generator& uuids() { return uuids_; }
  // Appends one agent event for the event stream.
  void publish_agent_event(protocol::AgentEventPayload event) { agent_events_.put(std::move(event)); }
  std::int64_t now_ms() const { return clock_->now(); }
  // The clock `now_ms` reads, for those that read the time themselves.
  const trelmont::clock::Clock& clock() const { return *clock_; }
  // The root task group of the running gateway, or null before start and after stop.
  platform::TaskGroup* root_group() const;

  // ---- shared state ----
  std::int32_t port() const { return port_; }
  const std::string& auth_token() const { return auth_token_; }
  const std::string& home() const { return home_; }
  const std::string& cwd() const { return cwd_; }
  std::int32_t started_at_ms() const { return started_at_ms_; }
  // The agent runs being carried out, counted from their start to their end.
  std::int32_t pending_requests() const { return pending_requests_; }
  void begin_pending_request() { ++pending_requests_; }
  void end_pending_request() { --pending_requests_; }
  SessionManager& sessions() { return sessions_; }
  DedupeCache& dedupe() { return dedupe_; }
  const AgentEventLog& agent_events() const { return agent_events_; }
  const internal::pino::Logger& logger() const { return logger_; }
  ChannelManager& channel_manager() { return channels_; }
  ChannelStateStore& channel_state() { return channel_state_; }
  security::SecurityRuntime& security() { return *security_; }
  std::shared_ptr<security::SecurityRuntime> shared_security() const { return security_; }
  const channel::ExtensionRegistry& extension_registry() const { return extension_registry_; }
  const channel::ChannelRegistry& channel_registry() const { return channels_.registry(); }
  // The ACP targets, sessions and runs that the ACP API serves.
  acp::AcpRuntime& acp_runtime() { return *acp_runtime_; }
  std::shared_ptr<acp::AcpRuntime> shared_acp_runtime() const { return acp_runtime_; }
  // The job store (memories, artifacts, runs) under the product directory's jobs root, loaded at creation.
  job::SystemStore& job_store() { return *job_store_; }
  job::GatewayJobApp& job_app() { return *job_app_; }
  plugin::PluginRuntime& plugins() { return *plugins_; }
  workspace::WorkspaceRuntime& workspace() { return *workspace_; }
  AgentRunTable& agent_runs() { return agent_runs_; }
  const AgentRunTable& agent_runs() const { return agent_runs_; }
  PipelineManager& pipelines() { return pipelines_; }
  MailboxManager& mailboxes() { return mailboxes_; }
  Coordinator& coordinations() { return coordinator_; }

  // ---- the areas of the HTTP surface and the job engine, each over this gateway's state ----
  ChatHttp& chat_http() { return chat_http_; }
  AcpHttp& acp_http() { return acp_http_; }
  JobsHttp& jobs_http() { return jobs_http_; }
  DataHttp& data_http() { return data_http_; }
  PluginsHttp& plugins_http() { return plugins_http_; }
  RpcHttp& rpc_http() { return rpc_http_; }
  RunsHttp& runs_http() { return runs_http_; }
  CoworkHttp& cowork_http() { return cowork_http_; }
  JobRuns& job_runs() { return job_runs_; }

  // ---- what the areas' handlers share ----
  // The request body: 413 past the size limit.
  platform::Task<std::string> read_body(internal::httpx::Request& request);
  // The request body as JSON: 413 past the size limit, 400 "invalid_utf8" or "parse_error".
  platform::Task<protocol::Json> read_json_request_body(internal::httpx::Request& request);
  // Runs `task` in the root group (or here before start), its failure logged at Warn.
  platform::Task<void> run_detached(platform::Task<void> task, std::string what);
  // Writes `answer` (the request's whole answer) and runs `task` as run_detached does, the task started in
  // the root group before the answer is written: what becomes of the connection once the client has its
  // answer (a client gone before the answer's last byte, a failed write, the request's cancel) cannot drop
  // the work it was told is accepted. Before start the answer is written first and the task then run here.
  platform::Task<void> answer_and_run_detached(platform::Task<void> answer, platform::Task<void> task,
                                               std::string what);

 private:
  Gateway(GatewayOptions& options, internal::httpx::Server server, std::string home, std::string cwd,
          std::string token);

  platform::Task<void> resolve_token_file(std::string path);
  platform::Task<void> listen_gateway_events(platform::TaskGroup& group);
  // Ends the gateway at SIGINT, SIGTERM or SIGHUP after the bounded stop of its children (gateway.cpp).
  platform::Task<void> stop_at_signal();
  platform::Task<void> warn(std::string prefix, std::exception_ptr error) const;
  // Runs `step` to its end; its failure goes no further than a Warn record of `prefix` and the error's text.
  platform::Task<void> tolerate(platform::Task<void> step, std::string prefix) const;

  // The HTTP routes, walked in order by `dispatch_route` (core/routes.cpp).
  static const std::vector<Route>& routes();
  // True when a route answered the request; false when none took its path.
  platform::Task<bool> dispatch_route(internal::httpx::Request& request,
                                      internal::httpx::ResponseWriter& writer, std::string_view target,
                                      const std::vector<std::string_view>& segments);

  // The operator surface (core/router.cpp).
  platform::Task<void> handle_index(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_health(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_shutdown_request(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_events_stream(internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_operator_ui(std::vector<std::string> parts,
                                          internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_webhook(internal::httpx::Request& request, std::string channel_segment,
                                      internal::httpx::ResponseWriter& writer);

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
  const trelmont::clock::Clock* clock_;
  std::int64_t tick_interval_ms_;
  std::int32_t started_at_ms_ = 0;
  std::int32_t pending_requests_ = 0;
  AgentEventLog agent_events_;
  ChannelManager channels_;
  ChannelStateStore channel_state_;
  std::shared_ptr<security::SecurityRuntime> security_;
  ChatHttp chat_http_;
  channel::ExtensionRegistry extension_registry_;
  std::unique_ptr<channel::WebSocketClientRuntimeManager> websocket_runtime_manager_;
  std::optional<channel::WebSocketClientRuntime> websocket_runtime_;
  std::vector<std::string> allowed_origins_;
  std::shared_ptr<acp::AcpRuntime> acp_runtime_;
  std::unique_ptr<job::GatewayJobApp> job_app_;
  job::SystemStore* job_store_ = nullptr;  // the job app's store
  JobsHttp jobs_http_{*this};
  DataHttp data_http_{*this};
  PluginsHttp plugins_http_{*this};
  RpcHttp rpc_http_{*this};
  CoworkHttp cowork_http_{*this};
  JobRuns job_runs_;
  std::shared_ptr<plugin::PluginRuntime> plugins_;
  std::shared_ptr<workspace::WorkspaceRuntime> workspace_;
  AcpHttp acp_http_;
  AgentRunTable agent_runs_;
  PipelineManager pipelines_;
  MailboxManager mailboxes_;
  Coordinator coordinator_;
  RunsHttp runs_http_;
};

}  // namespace gateway::server
