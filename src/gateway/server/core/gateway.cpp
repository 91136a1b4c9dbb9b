#include "gateway/server/core/gateway.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <exception>
#include <iostream>
#include <map>
#include <utility>

#include "acp/runtime.hpp"
#include "channel/runtime.hpp"
#include "gateway/server/chat/builtin_channels.hpp"
#include "gateway/server/chat/channel_seed.hpp"
#include "gateway/server/core/token_file.hpp"
#include "internal/httpx/router.hpp"
#include "job/app/app.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/loop/termination.hpp"
#include "platform/process/process.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "plugin/portavel/portavel.hpp"
#include "plugin/registry.hpp"
#include "security/security.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/rand/rand.hpp"
#include "workspace/workspace.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): the gateway methods run while the gateway's shared owner
// holds it, and handlers while the server owns the request and the writer.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

// The root task group of each running gateway, by port.
std::map<std::int32_t, platform::TaskGroup*>& root_groups() {
  static std::map<std::int32_t, platform::TaskGroup*> groups;
  return groups;
}

channel::LoggerFuncs extension_logger() {
  auto line = [](std::string prefix) {
    return [prefix = std::move(prefix)](const std::string& message) {
      // A channel's message may quote a peer's text: shown through the terminal line writer.
      platform::terminal::say(stdout, prefix + message);
    };
  };
  return channel::LoggerFuncs{line("[gateway][info] "), line("[gateway][warn] "), line("[gateway][error] "),
                              line("[gateway][debug] ")};
}

}  // namespace

std::optional<std::string> websocket_request_url(const channel::WebSocketDialRequest& request) {
  if (!request.metadata.is_object()) return std::nullopt;
  const auto* url = request.metadata.get_object().if_contains("url");
  if (url == nullptr || !url->is_string()) return std::nullopt;
  return std::string(url->get_string());
}

channel::FieldMap websocket_request_headers(const channel::WebSocketDialRequest& request) {
  channel::FieldMap out;
  if (!request.metadata.is_object()) return out;
  const auto* headers = request.metadata.get_object().if_contains("headers");
  if (headers == nullptr || !headers->is_object()) return out;
  for (const auto& [name, value] : headers->get_object()) {
    if (!value.is_string()) return {};
    out.emplace_back(std::string(name), std::string(value.get_string()));
  }
  return out;
}

channel::WebSocketClientConnector gateway_websocket_connector() {
  return channel::websocket_client_connector();
}

Gateway::Gateway(GatewayOptions& options, internal::httpx::Server server, std::string home, std::string cwd,
                 std::string token)
    : uuids_(options.uuid_source),
      server_(std::move(server)),
      port_(server_.port()),
      auth_token_(std::move(token)),
      sessions_(
          trelmont::ostrane::product_dir(trelmont::ostrane::suite_root_for_workspace_root(home), "tarnwick") +
              "/gateway/sessions",
          *options.clock),
      dedupe_(60000),
      logger_(options.logger ? *options.logger
                             : internal::pino::logger("gateway", internal::pino::Level::Info,
                                                      internal::pino::Transport::console())
                                   .with_record_limit(options.log_record_bytes)),
      home_(std::move(home)),
      cwd_(std::move(cwd)),
      clock_(options.clock),
      tick_interval_ms_(options.tick_interval_ms),
      agent_events_(options.agent_event_capacity, options.agent_event_log_bytes),
      channel_state_(trelmont::ostrane::product_dir(trelmont::ostrane::suite_root_for_workspace_root(home_),
                                                    "tarnwick") +
                     "/gateway/channels.json"),
      chat_http_(*this, options.starter_attachments),
      websocket_runtime_manager_(std::make_unique<channel::WebSocketClientRuntimeManager>()),
      allowed_origins_(std::move(options.allowed_origins)),
      job_runs_(*this, options.starter_attachments),
      acp_http_(*this, options.acp_output_cap_bytes),
      agent_runs_(options.finished_kept),
      pipelines_(uuids_, options.finished_kept),
      coordinator_(uuids_, kMaxRunningCoordinations, options.finished_kept),
      runs_http_(*this, options.max_parallel_subtasks) {
  websocket_runtime_.emplace(websocket_runtime_manager_->controller());
}

Gateway::~Gateway() = default;

platform::Task<std::shared_ptr<Gateway>> Gateway::create(GatewayOptions options) {
  std::string home = options.home ? *options.home : trelmont::os::home();
  std::string cwd;
  if (options.cwd) {
    cwd = *options.cwd;
  } else {
    try {
      cwd = trelmont::os::cwd();
    } catch (const std::exception&) {
      throw platform::Failure("failed to get current working directory");
    }
  }
  if (!options.uuid_source)
    options.uuid_source = std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8());
  if (!options.clock) options.clock = &trelmont::clock::epoch;

  // The gateway's own log, which its server shares: a lingering connection cut before its client closed is
  // logged with why.
  if (!options.logger)
    options.logger =
        internal::pino::logger("gateway", internal::pino::Level::Info, internal::pino::Transport::console())
            .with_record_limit(options.log_record_bytes);
  internal::httpx::ServerOptions server_options;
  server_options.logger = *options.logger;
  server_options.allowed_hosts = options.allowed_hosts;
  server_options.allowed_origins = options.allowed_origins;
  // A quarter of the connection limit stays for clients that presented the token, so idle or unknown
  // clients cannot keep them out.
  server_options.trusted_share_percent = kTrustedConnectionSharePercent;
  internal::httpx::Server server("127.0.0.1", options.port, server_options);

  // The gateway's folders and its token file are made beneath the checked way from the home (0700 and 0600
  // under the user's home), never by a path: where others may add names (a sticky home such as /tmp/x), an
  // entry planted meanwhile is refused, never followed.
  // The gateway's own folders are set back to 0700 at every start.
  auto open_gateway_folder = [&home] {
    auto folder = trelmont::fsx::open_product_folder(home, "tarnwick", {}, true).child("gateway");
    (void)folder.child("sessions");
    return folder;
  };
  std::optional<trelmont::fsx::PrivateFolder> gateway_folder;
  try {
    gateway_folder = co_await platform::run_blocking(open_gateway_folder);
  } catch (const trelmont::fsx::RefusedEntry&) {
    throw;
  } catch (const std::exception&) {
    // Another failure is ignored here: the token file's write, or a store that later writes there, meets it.
  }

  std::string token;
  if (options.token) {
    token = *options.token;
  } else {
    auto kept = co_await read_gateway_token_file(home);
    if (kept.token) {
      token = std::move(*kept.token);
    } else {
      const std::string file = gateway_token_file(home);
      token = generate_token();
      co_await platform::run_blocking_void([&] {
        if (!gateway_folder) gateway_folder = open_gateway_folder();
        try {
          write_gateway_token_file(*gateway_folder, token);
        } catch (const platform::OsError& e) {
          // A folder where the file goes is not replaced by it: the start is refused with what to do.
          if (e.code() != EISDIR) throw;
          throw trelmont::fsx::RefusedEntry(file, folder_at_token_file(file));
        }
      });
      // Said once the new token is there, never of a file that could not be replaced.
      if (!kept.why.empty())
        platform::terminal::say(stderr, file + " is replaced with a new token: " + kept.why);
    }
  }

  std::shared_ptr<Gateway> gateway(new Gateway(options, std::move(server), home, cwd, std::move(token)));
  {
    // A state file the security runtime had to move aside is reported in the gateway's log.
    auto lines = std::make_shared<std::vector<std::string>>();
    gateway->security_ = co_await security::SecurityRuntime::create(
        home, cwd, [lines](const std::string& line) { lines->push_back(line); });
    for (const auto& line : *lines) co_await gateway->logger_.warn(line);
  }

  gateway->workspace_ = co_await workspace::WorkspaceRuntime::create(home, cwd);
  // The job application's store serves the jobs API and the memories and artifacts views; a store that
  // fails to load serves what it read.
  {
    Gateway* raw = gateway.get();
    gateway->job_app_ = std::make_unique<job::GatewayJobApp>(
        trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                            "tarnwick", "jobs"),
        cwd, home, gateway->workspace_, [raw] { return raw->uuids_.v4().to_string(); },
        [raw] { return job::job_time_from_epoch_ms(raw->clock_->now()); });
    gateway->job_store_ = &gateway->job_app_->runtime().store;
    // The load's settle of runs that nobody executes any more is said in the gateway's log.
    gateway->job_app_->runtime().settle_log = [raw](std::string line) {
      return raw->logger_.warn(std::move(line));
    };
  }
  gateway->plugins_ = co_await plugin::PluginRuntime::create(home, cwd);

  co_await gateway->tolerate(gateway->sessions_.load(), "Failed to load gateway sessions: ");
  co_await gateway->tolerate(gateway->channel_state_.load(), "Failed to load channel state: ");
  co_await gateway->tolerate(gateway->job_app_->load(), "Failed to load job runtime state: ");
  co_await gateway->tolerate(gateway->security_->load(), "Failed to load security runtime: ");

  co_await gateway->tolerate(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once
      [&]() -> platform::Task<void> {
        gateway->acp_runtime_ = co_await acp::AcpRuntime::shared(home, cwd);
      }(),
      "Failed to load ACP state: ");
  // Without its file the API serves an empty runtime; a later save merges with whatever the file holds.
  if (!gateway->acp_runtime_) gateway->acp_runtime_ = std::make_shared<acp::AcpRuntime>(home, cwd);
  gateway->acp_http_.open_process_manager(home);

  co_await gateway->tolerate(seed_channel_state_from_tarnwick_config(&gateway->channel_state_, home, cwd),
                             "Failed to seed channel state from Tarnwick config: ");

  co_await gateway->tolerate(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once
      [&]() -> platform::Task<void> {
        gateway->register_extension(feishu_extension(gateway->message_handler()));
        co_return;
      }(),
      "Failed to register Feishu extension: ");
  co_await gateway->tolerate(
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once
      [&]() -> platform::Task<void> {
        gateway->register_extension(weixin_extension(gateway->message_handler()));
        co_return;
      }(),
      "Failed to register Weixin extension: ");
  co_return gateway;
}

platform::Task<void> Gateway::warn(std::string prefix, std::exception_ptr error) const {
  co_await logger_.warn(prefix + platform::error_text(error));
}

platform::Task<void> Gateway::tolerate(platform::Task<void> step, std::string prefix) const {
  if (auto failed = co_await platform::failure_of(std::move(step))) co_await warn(std::move(prefix), failed);
}

void Gateway::register_extension(std::shared_ptr<channel::ChannelExtension> extension) {
  channel::ExtensionContext context;
  context.base_url = channel::gateway_base_url(port_);
  context.home = home_;
  context.cwd = cwd_;
  context.logger = extension_logger();
  context.connector = gateway_websocket_connector();
  context.runtime = websocket_runtime_;
  extension_registry_.register_with_context(extension, std::move(context));
  channels_.registry().register_channel(std::move(extension));
}

void Gateway::request_shutdown() { events_.push(GatewayEvent::Shutdown); }

platform::TaskGroup* Gateway::root_group() const {
  auto it = root_groups().find(port_);
  return it == root_groups().end() ? nullptr : it->second;
}

platform::Task<void> Gateway::run_tick_interval(std::int64_t interval_ms) {
  for (;;) {
    co_await platform::sleep_ms(interval_ms);
    events_.push(GatewayEvent::Tick);
    dedupe_.clear_expired(protocol::low32(clock_->now()));
  }
}

platform::Task<void> Gateway::listen_gateway_events(platform::TaskGroup& group) {
  for (;;) {
    auto event = co_await events_.pop();
    if (event == GatewayEvent::Tick) {
      // A cancellation is the gateway stopping: it ends the listener instead of being logged.
      std::optional<std::vector<job::JobRun>> scheduled;
      if (auto failed = co_await platform::failure_of(job_runs().schedule_due_jobs(), scheduled))
        co_await warn("Failed to schedule due jobs: ", failed);
      if (auto failed = co_await platform::failure_of(job_runs().maybe_notify_active_jobs()))
        co_await warn("Failed to send job status notifications: ", failed);
      continue;
    }
    co_await logger_.info("Shutdown requested, stopping gateway...");
    websocket_runtime_->stop_all();
    try {
      server_.close();
    } catch (const std::exception&) {
      // A failed close is ignored: the server ends with the group all the same.
    }
    group.cancel();
    co_return;
  }
}

namespace {

platform::Task<void> probe_portavel(internal::pino::Logger logger) {
  auto client = co_await plugin::portavel::discover();
  auto result = co_await client.get("/health");
  if (result.is_ok()) {
    co_await logger.info("Portavel available at " + client.base_url +
                         "; gateway usage/statistics bridge enabled");
  } else {
    co_await logger.warn("Portavel unavailable at " + client.base_url +
                         "; continuing without usage/statistics bridge: " + result.error());
  }
}

}  // namespace

platform::Task<void> warn_on_failure(std::shared_ptr<Gateway> gateway, platform::Task<void> task,
                                     std::string prefix) {
  // Caught by hand: a cancel ends the task quietly.
  std::exception_ptr failed;
  try {
    co_await std::move(task);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed && !platform::is_cancellation(failed))
    co_await gateway->logger().warn(prefix + platform::error_text(failed));
}

// At SIGINT, SIGTERM or SIGHUP (each unless the gateway was started with it ignored): logs the signal, gives
// every child its bounded stop (the shell commands of agent runs and chats, the ACP backends, the job steps'
// processes) and ends the backends' groups, writes what the console log holds, then lets the signal take its
// default course: the gateway ends with 128 + its number. A second signal meanwhile ends the gateway at once.
platform::Task<void> Gateway::stop_at_signal() {
  int number = 0;
  {
    platform::termination::Watcher signals;
    number = co_await signals.next();
  }  // the watch ends: the signal's default action is back
  co_await logger_.info("Received signal " + std::to_string(number) + ", shutting down.");
  co_await platform::process::stop_every_child();
  acp_http().kill_backend_groups();
  internal::pino::flush_console();
  ::raise(number);
}

platform::Task<void> Gateway::start() {
  auto self = shared_from_this();
  started_at_ms_ = protocol::low32(clock_->now());
  co_await logger_.info("Gateway server starting on port " + std::to_string(port_));
  co_await logger_.info("Visit http://127.0.0.1:" + std::to_string(port_) + "/");
  co_await logger_.info("Auth token configured");

  {
    // Before the first request: no run whose backend died with an earlier gateway is shown running.
    if (auto settle_failed = co_await platform::failure_of(acp_http().settle_interrupted_acp_runs()))
      co_await logger_.warn("Failed to settle interrupted ACP runs: " + platform::error_text(settle_failed));
  }
  platform::TaskGroup group;
  root_groups()[port_] = &group;
  // The root group is forgotten however the serving ends, a cancel too.
  auto forget = platform::defer([this] { root_groups().erase(port_); });
  group.spawn_background(probe_portavel(logger_));
  group.spawn(self->run_tick_interval(tick_interval_ms_));
  group.spawn_background(websocket_runtime_manager_->start());
  group.spawn_background(acp_http_.run_processes());
  group.spawn_background(self->stop_at_signal());
  group.spawn_background(warn_on_failure(self, self->chat_http().restore_channel_runtime(),
                                         "Failed to restore channel runtime: "));
  internal::httpx::CorsOptions cors;
  cors.allowed_origins = allowed_origins_;
  auto handler = internal::httpx::cors(
      [self](internal::httpx::Request& request, internal::httpx::ResponseWriter& writer) {
        return self->handle_request(request, writer);
      },
      cors);
  group.spawn(server_.serve(std::move(handler)));
  group.spawn_background(warn_on_failure(self, self->job_runs().resume_pending_job_runs(),
                                         "Failed to resume pending job runs: "));
  group.spawn(self->listen_gateway_events(group));
  co_await group.wait();
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
