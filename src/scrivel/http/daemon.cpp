#include "scrivel/http/daemon.hpp"

#include <unistd.h>

#include "internal/httpx/router.hpp"
#include "onboarding/config.hpp"
#include "onboarding/services.hpp"
#include "platform/loop/termination.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/acquire_lock.hpp"
#include "scrivel/journal/claimant.hpp"
#include "scrivel/runtime/service.hpp"
#include "scrivel/session/restore.hpp"
#include "scrivel/session/snapshot.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/rand/rand.hpp"
#include "trelmont/spawn/child.hpp"

namespace scrivel {

namespace json = platform::json;

const internal::pino::Logger& logger() {
  static const internal::pino::Logger instance =
      internal::pino::logger("Daemon", internal::pino::Level::Info, internal::pino::Transport::console());
  return instance;
}

platform::Task<DaemonSettings> load_daemon_settings(std::string home, std::string cwd) {
  DaemonSettings settings;
  // Who may connect and from which origins: the user's home file alone decides; a project's file that sets
  // either is warned of and passed over.
  std::string user_home;
  try {
    user_home = trelmont::os::home();
  } catch (const std::exception&) {
    user_home = home;
  }
  auto trust = co_await onboarding::load_trust_settings(user_home, cwd);
  settings.allowed_origins = std::move(trust.daemon_allowed_origins);
  settings.allow_other_users = trust.daemon_allow_other_users;
  auto loaded = co_await onboarding::load_config(home, cwd);
  if (!loaded.value) co_return settings;
  const auto* root = loaded.value->if_object();
  const auto* daemon = root ? root->if_contains("daemon") : nullptr;
  if (!daemon || !daemon->is_object()) co_return settings;
  const auto& object = daemon->get_object();
  if (const auto* wait = object.if_contains("task_register_timeout_ms"); wait && wait->is_int64())
    settings.task_register_timeout_ms = wait->get_int64();
  co_return settings;
}

namespace {

// Ends the serve group at SIGINT, SIGTERM or SIGHUP as POST /v1/shutdown does: the process manager's
// clean-up then stops every child's process group (task servers, shell calls; SIGTERM, then SIGKILL after
// its grace) before the daemon exits, instead of the daemon dying at once and leaving them running. The
// watch is the caller's and outlives the group: further signals meanwhile are taken and ignored.
platform::Task<void> stop_on_signal(platform::termination::Watcher* signals, std::optional<int>* got,
                                    platform::TaskGroup* group) {
  *got = co_await signals->next();
  co_await logger().info("Received signal " + std::to_string(**got) + ", shutting down.");
  group->cancel();
}

}  // namespace

Daemon::~Daemon() = default;

platform::Task<std::unique_ptr<Daemon>> Daemon::create(std::string exec_path, std::int32_t port,
                                                       std::string static_root, std::string cwd,
                                                       std::string home, DaemonOptions options) {
  if (!co_await trelmont::fsx::exists(exec_path))
    throw platform::Failure("Exec path does not exist: " + exec_path);
  std::string resolved;
  try {
    resolved = co_await trelmont::fsx::resolve(exec_path);
  } catch (const std::exception& e) {
    throw platform::Failure("Failed to resolve exec path '" + exec_path + "': " + platform::error_text(e));
  }
  auto info_file = co_await lock_daemon_file(home, options.version);
  if (!info_file) {
    co_await logger().info("Another tarnwick daemon is already running for home '" + home + "'. Exiting.");
    co_return nullptr;
  }
  // What dead daemons of this user left (their tool calls' processes, their claimant lock files) goes now,
  // before this one claims anything.
  co_await platform::run_blocking([] { end_dead_claimants(); });
  if (auto refused = co_await platform::run_blocking([] { return claimant_folder_refusal(); }))
    co_await logger().warn(*refused);
  auto settings = co_await load_daemon_settings(home, cwd);
  internal::httpx::ServerOptions server_options;
  if (!settings.allow_other_users) server_options.admit = internal::httpx::admit_own_user(logger());
  server_options.allowed_origins = settings.allowed_origins;
  server_options.logger = logger();  // a lingering connection cut before its client closed is logged with why
  auto server = std::make_unique<internal::httpx::Server>("127.0.0.1", port, std::move(server_options));
  std::int32_t bound = server->port();
  co_await record_daemon(*info_file,
                         DaemonInfo{options.version, static_cast<std::int32_t>(::getpid()), bound});
  co_await logger().info("Starting HTTP server on port " + std::to_string(bound) + " (version " +
                         options.version.to_string() + ")...");
  co_await logger().info("Visit http://127.0.0.1:" + std::to_string(bound) + "/");

  std::unique_ptr<Daemon> daemon(new Daemon());
  daemon->uuid_source = std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8());
  daemon->clock = &trelmont::clock::epoch;
  daemon->scrivel_snapshot = session_snapshot;
  daemon->model_loader = co_await model::Loader::create(home, cwd);
  daemon->process_manager = std::make_unique<internal::spawn::Manager>(cwd);
  daemon->conversations = co_await conversation::Manager::open(daemon->uuid_source, nullptr, home);
  daemon->exec_path = std::move(resolved);
  daemon->server = std::move(server);
  daemon->port = bound;
  daemon->static_root = std::move(static_root);
  daemon->home = std::move(home);
  daemon->settings = std::move(settings);
  daemon->info_file_ = std::move(info_file);
  daemon->runtime_service_start = std::bind_front(service_launch, std::ref(*daemon));
  daemon->runtime_service_interrupt = std::bind_front(service_stop, std::ref(*daemon));
  daemon->runtime_loop_turn = std::bind_front(&Daemon::runtime_turn_execute, daemon.get());
  co_await daemon->load_stopped();
  co_await restore_session_roots(daemon->scrivel_bindings, daemon->home);
  co_return daemon;
}

platform::Task<void> Daemon::load_stopped() {
  auto ids = co_await conversations->list();
  std::string listed;
  for (std::size_t i = 0; i < ids.size(); ++i) listed += (i ? ", " : "") + ids[i].to_string();
  co_await logger().info("Loading existing conversations: " + listed);
  for (const auto& id : ids) {
    auto conversation = co_await conversations->load(id);
    if (!conversation) {
      co_await logger().warn("Failed to load conversation '" + id.to_string() + "', skipping...");
      continue;
    }
    co_await logger().info("Loaded conversation '" + conversation->id.to_string() + "' at cwd '" +
                           conversation->cwd + "'");
    // No suspension between the look-up and the insertion: the first insertion of an id wins.
    if (tasks.contains(conversation->id)) continue;
    Stopped stopped{conversation->name,
                    conversation->id,
                    conversation->cwd,
                    conversation->created_at,
                    conversation->updated_at,
                    conversation->web_search,
                    {}};
    for (const auto& e : conversation->events()) stopped.events.put(ServerStreamEvent(e));
    tasks.emplace(conversation->id, Task(std::move(stopped)));
  }
}

internal::httpx::Handler Daemon::handler() {
  internal::httpx::CorsOptions cors;
  cors.allowed_origins = settings.allowed_origins;
  return internal::httpx::cors(
      [this](internal::httpx::Request& request, internal::httpx::ResponseWriter& writer) {
        return route(*this, request, writer);
      },
      std::move(cors));
}

platform::Task<std::optional<int>> Daemon::serve() {
  platform::termination::Watcher signals;
  std::optional<int> ended_by;
  platform::TaskGroup group;
  group_ = &group;
  group.spawn(process_manager->start());
  group.spawn(server->serve(handler()));
  group.spawn_background(stop_on_signal(&signals, &ended_by, &group));
  // Caught by hand: the tool processes are ended on a cancel too.
  std::exception_ptr failure;
  try {
    co_await group.wait();
  } catch (...) {
    failure = std::current_exception();
  }
  group_ = nullptr;
  // A tool call's child that outlived its call (a backgrounded process of a finished shell call) stops with
  // the daemon, as the calls still running did with the group; then the daemon's claimant lock file goes.
  auto end_groups = []() -> platform::Task<void> {
    co_await platform::run_blocking([] {
      end_own_tool_processes(trelmont::spawn::kStopGraceMs);
      drop_own_claimant_lock();
    });
  };
  PLATFORM_SHIELDED(end_groups);
  // A clean stop leaves daemon.json naming no pid; the file and its lock stay for the next daemon. A
  // failure is logged: readers take an unlocked record as no daemon anyway.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once, while `this` lives
  auto clear_record = [this]() -> platform::Task<void> {
    if (!info_file_) co_return;
    if (auto failed = co_await platform::failure_of(clear_daemon_record(*info_file_)))
      co_await logger().warn("Could not clear the daemon's record: " + platform::error_text(failed));
  };
  PLATFORM_SHIELDED(clear_record);
  // Once a signal ended the serving, what the cancelled work raised is not the outcome: the signal is.
  if (ended_by) co_return ended_by;
  if (failure) std::rethrow_exception(failure);
  co_return std::nullopt;
}

platform::Task<void> Daemon::persist_command(json::object command, ScrivelSessionBinding binding,
                                             std::vector<json::object> events) {
  co_await scrivel::persist_command(records(), std::move(command), std::move(binding), std::move(events));
}

platform::Task<void> Daemon::persist_event(ScrivelSessionBinding binding, json::object event) {
  co_await scrivel::persist_event(records(), std::move(binding), std::move(event));
}

platform::Task<void> Daemon::persist_package_result(json::object body, ScrivelSessionBinding binding,
                                                    json::object event) {
  co_await scrivel::persist_package_result(records(), std::move(body), std::move(binding), std::move(event));
}

platform::Task<void> Daemon::persist_book_result(json::object result, ScrivelSessionBinding binding) {
  co_await scrivel::persist_book_result(records(), std::move(result), std::move(binding));
}

std::shared_ptr<ScrivelSessionBinding> Daemon::binding_for_session(const std::string& session_id) {
  return scrivel_bindings.get_or_create(session_id, clock->now());
}

platform::Task<void> Daemon::persist_session(ScrivelSessionBinding binding) {
  co_await scrivel::persist_session(records(), std::move(binding));
}

}  // namespace scrivel
