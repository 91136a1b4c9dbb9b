#pragma once
// Front end: the coding daemon. `tarnwick daemon` serves one suite root on 127.0.0.1: health, the index page
// and static files of its serving directory, shutdown, and the coding-session API that later parts register
// in its router. One daemon runs per suite root (acquire_lock.hpp); it answers only connections of its own
// user unless the setting daemon.allow_other_users says otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "conversation/manager.hpp"
#include "internal/buildinfo/version.hpp"
#include "internal/httpx/server.hpp"
#include "internal/pino/logger.hpp"
#include "internal/spawn/manager.hpp"
#include "model/loader.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/journal/records.hpp"
#include "scrivel/session/lock.hpp"
#include "scrivel/tasks/records.hpp"
#include "scrivel/tasks/task.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/uuid/generator.hpp"

namespace scrivel {

struct SessionListingFlights;

// The module logger "Daemon" (console, Info).
const internal::pino::Logger& logger();

// The settings of tarnwick.json's "daemon" member.
struct DaemonSettings {
  // Exact origins allowed besides the daemon's own ("allowed_origins", the home's file only).
  std::vector<std::string> allowed_origins;
  // Serve connections of other local users too ("allow_other_users", default false; the home's file only).
  bool allow_other_users = false;
  // How long a task's spawn waits for the child's registration ("task_register_timeout_ms").
  std::int64_t task_register_timeout_ms = 300000;
};

// What Daemon::create takes besides its paths.
struct DaemonOptions {
  internal::buildinfo::Version version = internal::buildinfo::version();
};

class Daemon {
 public:
  // The start-up steps in order: executable check, single-instance lock, server bound on 127.0.0.1:port,
  // daemon.json written, sources, loader, process manager, conversation store, stopped tasks. Null when
  // another daemon keeps this one from running (logged).
  static platform::Task<std::unique_ptr<Daemon>> create(std::string exec_path, std::int32_t port,
                                                        std::string static_root, std::string cwd,
                                                        std::string home, DaemonOptions options = {});
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Runs the process manager's loop and the server until POST /v1/shutdown, or until SIGINT, SIGTERM or
  // SIGHUP (each unless the process was started with it ignored), which ends them the same way: the number
  // of that signal, once every child's process group got its bounded stop.
  platform::Task<std::optional<int>> serve();
  // Adds every saved conversation that is no task yet as a stopped task.
  platform::Task<void> load_stopped();
  // The handler the server runs: CORS, then the router.
  internal::httpx::Handler handler();

  // Durable records of coding sessions, stamped with `clock`.
  platform::Task<void> persist_command(platform::json::object command, ScrivelSessionBinding binding,
                                       std::vector<platform::json::object> events);
  platform::Task<void> persist_event(ScrivelSessionBinding binding, platform::json::object event);
  platform::Task<void> persist_package_result(platform::json::object body, ScrivelSessionBinding binding,
                                              platform::json::object event);
  platform::Task<void> persist_book_result(platform::json::object result, ScrivelSessionBinding binding);
  platform::Task<void> persist_session(ScrivelSessionBinding binding);
  // The claim state of a session's journal (raises the journal's read error), and its GET handler.
  platform::Task<platform::json::object> runtime_claim_state_payload(std::string session_id,
                                                                     std::string book_root);
  platform::Task<void> runtime_claim_state(internal::httpx::Request& request,
                                           internal::httpx::ResponseWriter& writer, std::string session_id);
  // POST runtime-claim: claims the session's next claimable command for the body's consumer (202 also when
  // nothing was claimable). The claim is appended only if, under the journal's lock, the same command is
  // still the claimable one, so concurrent claimers never take one command twice.
  platform::Task<void> scrivel_runtime_claim(internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer, std::string session_id);
  // POST tool-exec: one native tool call against the session's book (202 with the execution record).
  platform::Task<void> tool_execute(std::string session_id, internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer);
  // One runtime turn of the session (runtime_turn.hpp), and POST runtime-turn, which runs one and answers
  // its document (202 when it was accepted).
  platform::Task<platform::json::object> runtime_turn_execute(std::string session_id, std::string book_root,
                                                              platform::json::value body);
  platform::Task<void> scrivel_runtime_turn(internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer, std::string session_id);
  // The live binding of a session, created (stamped with `clock`) on first use.
  std::shared_ptr<ScrivelSessionBinding> binding_for_session(const std::string& session_id);

  // The agent-task API (task_api.cpp): creation, spawning and registration, the proxy with resume, the
  // task and daemon event streams, listing and lookup, the model list.
  platform::Task<void> create_task(internal::httpx::Request& request,
                                   internal::httpx::ResponseWriter& writer);
  platform::Task<std::shared_ptr<Running>> spawn_task(SpawnTask spawn);
  platform::Task<void> register_task(internal::httpx::Request& request,
                                     internal::httpx::ResponseWriter& writer);
  platform::Task<void> forward_to_task(internal::httpx::Request& request,
                                       internal::httpx::ResponseWriter& writer, std::string id,
                                       std::vector<std::string> rest);
  platform::Task<void> get_task_events(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> get_events(internal::httpx::ResponseWriter& writer);
  platform::Task<void> list_tasks(internal::httpx::ResponseWriter& writer);
  platform::Task<void> get_task(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> list_models(internal::httpx::ResponseWriter& writer);
  platform::Task<void> listen_for_status_change(std::shared_ptr<Running> task);
  // Provider logins (task_auth.cpp): the state of both, the Codex browser sign-in with its loopback
  // callback listener, the Copilot device sign-in, and the two logouts.
  platform::Task<void> get_auth_status(internal::httpx::ResponseWriter& writer);
  platform::Task<void> start_codex_auth(internal::httpx::ResponseWriter& writer);
  platform::Task<void> logout_codex(internal::httpx::ResponseWriter& writer);
  platform::Task<void> start_copilot_auth(internal::httpx::ResponseWriter& writer);
  platform::Task<void> logout_copilot(internal::httpx::ResponseWriter& writer);

  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;
  std::shared_ptr<model::Loader> model_loader;
  std::shared_ptr<trelmont::uuid::Source> uuid_source;
  std::unique_ptr<internal::spawn::Manager> process_manager;
  std::map<std::string, std::shared_ptr<TaskLock>> task_locks;
  TaskMap tasks;
  std::string exec_path;
  std::unique_ptr<internal::httpx::Server> server;
  std::int32_t port = 0;
  std::string static_root;
  std::shared_ptr<conversation::Manager> conversations;
  std::string home;
  BindingMap scrivel_bindings;
  // Serialises the work of one session (intake, claims, lifecycle).
  ScrivelSessionLocks session_locks;
  // One runtime turn at a time per session, held from a turn's claim to its receipt.
  ScrivelSessionLocks turn_locks;
  DaemonSettings settings;
  // The change feed of tasks and logins: its newest 10,000 notices.
  BoundedLog<Event> event_log;
  // The spawns waiting for their child's registration, by register id.
  std::map<std::string, std::shared_ptr<platform::Queue<Registration>>> registrations;
  // Codex sign-ins waiting for their browser callback, oldest first.
  std::vector<PendingCodexAuth> pending_codex;
  // The polling of the Copilot sign-in in progress, if any.
  std::weak_ptr<platform::TaskGroup> copilot_login;
  // The snapshot builder of the coding-session store; the records use the daemon's clock.
  SnapshotBuilder scrivel_snapshot;
  // Starts a session's runtime service (task group, session id, book root, payload; answers the service
  // document) and interrupts it (session id). Unset, turns stay queued (turn_submit.hpp).
  std::function<platform::Task<platform::json::object>(platform::TaskGroup*, std::string, std::string,
                                                       platform::json::object)>
      runtime_service_start;
  std::function<platform::Task<void>(std::string)> runtime_service_interrupt;
  // The runtime turn the runtime loop runs (session id, book root, turn request; answers the turn record):
  // runtime_turn_execute, which tests replace by a scripted turn. Unset, a loop raises when it comes
  // to run a turn.
  std::function<platform::Task<platform::json::object>(std::string, std::string, platform::json::value)>
      runtime_loop_turn;
  // The session listings being made and the asks waiting for them (session/listing.cpp), made on first use.
  std::shared_ptr<SessionListingFlights> session_listings;
  // Awaited as each session listing begins, with the listing's key (tests hold a listing with it).
  std::function<platform::Task<void>(std::string)> before_session_listing;
  // Called each time the runtime loop's readiness wait has looked, found nothing ready and pauses until its
  // next look: a test holds a command until the wait is on. Unset, nothing is called.
  std::function<void()> runtime_loop_wait_pauses;

  // The task group of `serve` while it runs (handlers start background work in it; shutdown ends it).
  platform::TaskGroup* group() const { return group_; }

 private:
  Daemon() = default;
  ScrivelRecords records() const { return {clock, scrivel_snapshot}; }

  // daemon.json, locked for the life of the process.
  std::optional<trelmont::fsx::LockedFile> info_file_;
  platform::TaskGroup* group_ = nullptr;
};

// The daemon's settings from tarnwick.json: who may connect and from which origins from the user's home file
// alone (onboarding::load_trust_settings), the others from the working directory's suite first, then the
// home's.
platform::Task<DaemonSettings> load_daemon_settings(std::string home, std::string cwd);

}  // namespace scrivel
