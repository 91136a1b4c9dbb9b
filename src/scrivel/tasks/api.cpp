// The daemon's agent-task API. Each task runs in a child `server` process that registers back with the
// daemon; the daemon keeps its record, follows its event stream (one connection per child, fanned out to any
// number of clients through the task's event log), proxies requests to it, and resumes a stopped task from
// its saved conversation under the same id.

#include <charconv>
#include <csignal>

#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/json_error.hpp"
#include "internal/httpx/json_request.hpp"
#include "platform/http/client.hpp"
#include "platform/process/process.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/tasks/records.hpp"
#include "scrivel/tasks/server_records.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/os/scrub.hpp"
#include "trelmont/pathx/pathx.hpp"
#include "trelmont/rand/rand.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the request and the
// writer the server owns while it awaits its handler, and the daemon, which outlives its serving group and
// every task in it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;
namespace http = platform::http;
using internal::httpx::Request;
using internal::httpx::ResponseWriter;

namespace {

constexpr std::int64_t kKeepAliveMs = 5000;
constexpr std::int64_t kProxyTimeoutMs = 300000;

bool is_success(int status) { return status >= 200 && status <= 299; }

// A fresh access token for one child: 32 bytes of the entropy source in hexadecimal.
std::string new_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : trelmont::rand::bytes(32)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string render_selector(const std::optional<std::string>& selector) {
  return scrivel::render_optional(selector);
}

trelmont::uuid::Uuid parse_task_id(const std::string& text) {
  try {
    return trelmont::uuid::parse(text);
  } catch (const std::exception&) {
    throw task_error(400, "Bad Request", "Invalid UUID: " + text);
  }
}

// The directory a task runs in: the given one, which must be a directory, or a new temporary one.
platform::Task<std::string> check_working_directory(std::optional<std::string> cwd) {
  if (cwd) {
    bool exists = false;
    trelmont::fsx::FileKind kind = trelmont::fsx::FileKind::Other;
    if (auto failed = co_await platform::failure_of([&]() -> platform::Task<void> {
          exists = co_await trelmont::fsx::exists(*cwd);
          if (exists) kind = co_await trelmont::fsx::kind(*cwd);
        }))
      throw task_error(500, "Internal Server Error",
                       "Failed to check existence of 'cwd' path: " + platform::error_text(failed),
                       json::object{{"cwd", *cwd}, {"error", internal::httpx::error_json(failed)}});
    if (!exists)
      throw task_error(404, "Not Found", "Specified 'cwd' path does not exist: " + *cwd,
                       json::object{{"cwd", *cwd}});
    if (kind != trelmont::fsx::FileKind::Directory)
      throw task_error(404, "Not Found", "Specified 'cwd' path is not a directory: " + *cwd,
                       json::object{{"cwd", *cwd}});
    co_return *cwd;
  }
  std::string made;
  try {  // a plain call, no task to await
    made =
        trelmont::fsx::mkdtemp(trelmont::pathx::join(trelmont::os::tmpdir(), "tarnwick-server-task-XXXXXX"));
  } catch (...) {
    throw task_error(
        500, "Internal Server Error",
        "Failed to create temporary working directory: " + platform::error_text(std::current_exception()));
  }
  co_return made;
}

// The lock of a directory, made and stored on first use. The key is the directory's real path, so two
// spellings of one directory share it; a path that cannot be resolved keys by its text.
platform::Task<std::pair<std::string, std::shared_ptr<TaskLock>>> lock_for(Daemon& daemon, std::string cwd) {
  std::string key = cwd;
  try {
    key = co_await trelmont::fsx::resolve(cwd);
  } catch (const std::exception&) {
    key = cwd;
  }
  auto& slot = daemon.task_locks[key];
  if (!slot) slot = std::make_shared<TaskLock>();
  co_return std::pair{key, slot};
}

// What a child's watcher and its spawn share.
struct ChildState {
  std::shared_ptr<platform::Queue<Registration>> queue;
  std::shared_ptr<Running> running;
  std::optional<std::int32_t> exited;
};

void remove_child(Daemon& daemon, const ChildState& state, const SpawnTask& spawn) {
  if (!state.running) return;
  if (auto* held = daemon.tasks.find(state.running->id)) {
    auto* running = std::get_if<std::shared_ptr<Running>>(held);
    if (running && *running == state.running) daemon.tasks.erase(state.running->id);
  }
  auto lock = daemon.task_locks.find(spawn.lock_key);
  if (lock != daemon.task_locks.end() && lock->second == spawn.lock) daemon.task_locks.erase(lock);
}

// Waits for the child's exit, tells a spawn still waiting, and removes the task and its directory's lock.
platform::Task<void> watch_child(Daemon* daemon, internal::spawn::Process process,
                                 std::shared_ptr<ChildState> state, SpawnTask spawn) {
  // The task is removed when the wait fails, a cancel too.
  auto remove = platform::defer([&] { remove_child(*daemon, *state, spawn); });
  const std::int32_t status = co_await process.wait();
  remove.dismiss();
  state->exited = status;
  state->queue->push(TaskExited{status});
  if (status != 0) co_await logger().error("server process exited with code " + std::to_string(status));
  remove_child(*daemon, *state, spawn);
}

// Runs the status listener; its failure ends only itself.
platform::Task<void> follow_child(Daemon* daemon, std::shared_ptr<Running> task) {
  // A cancel ends the listener (the serving group counts no cancel as a failure).
  if (auto failed = co_await platform::failure_of(daemon->listen_for_status_change(task)))
    co_await logger().warn("Status listener of task " + task->id.to_string() +
                           " ended: " + platform::error_text(failed));
}

bool is_stopping(const event::Event& e) {
  auto kind = e.kind();
  return kind == event::EventDesc::Kind::PostConversation || kind == event::EventDesc::Kind::Failed ||
         kind == event::EventDesc::Kind::Cancelled;
}

// How a request's body goes on to the child: none when it has none, else its length, or unknown (sent
// chunked) when it came chunked. The body is read from the client while it is sent, never held whole.
std::optional<std::optional<std::uint64_t>> body_framing(const Request& request) {
  if (request.header("transfer-encoding")) return std::optional<std::uint64_t>();
  auto text = request.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (error != std::errc() || end != text->data() + text->size()) return std::optional<std::uint64_t>();
  if (length == 0) return std::nullopt;
  return std::optional<std::uint64_t>(length);
}

}  // namespace

platform::Task<void> Daemon::create_task(Request& request, ResponseWriter& writer) {
  auto body = co_await internal::httpx::JsonRequestReader(request).read<CreateTaskRequest>();
  auto model = co_await model_loader->get_model(body.model);
  if (!model) throw task_error(404, "Not Found", "Model not found: " + render_selector(body.model));
  auto cwd = co_await check_working_directory(body.cwd);
  auto [key, lock] = co_await lock_for(*this, cwd);
  std::shared_ptr<Running> running;
  {
    auto permit = co_await lock->permit.acquire_permit();
    if (lock->task)
      throw task_error(409, "Conflict", "A running task already exists for the specified 'cwd': " + cwd,
                       json::object{{"cwd", cwd}});
    const bool web_search = body.web_search.value_or(false);
    running = co_await spawn_task(SpawnTask{body.name, model, web_search, std::nullopt, cwd, lock, key, {}});
  }
  CreateTaskResponse answer{running, std::nullopt};
  if (body.message) {
    co_await logger().info("Write initial messages to task '" + running->id.to_string() + "'...");
    // The flag goes with the message only when set; otherwise the child's own setting applies.
    scrivel::CreateMessageRequest first{ai::Message::from_openai(*body.message),
                                        body.web_search == true ? std::optional<bool>(true) : std::nullopt};
    answer.message = co_await running->create_message(std::move(first));
  }
  writer.header.set("Content-Type", "application/json");
  writer.write_header(201, "Created");
  co_await writer.write(json::write_pretty(answer.to_json()));
}

platform::Task<std::shared_ptr<Running>> Daemon::spawn_task(SpawnTask spawn) {
  auto* serving = group();
  if (!serving) throw task_error(503, "Service Unavailable", "The daemon is shutting down");
  const std::string register_id = trelmont::uuid::Generator(uuid_source).v4().to_string();
  auto args = task_server_args(spawn, register_id, port);
  std::string quoted_cwd;
  json::write_string(quoted_cwd, spawn.cwd);
  co_await logger().info("Spawning task (" + exec_path + ") process at " + quoted_cwd +
                         " with args: " + debug_list(args));
  auto state = std::make_shared<ChildState>();
  state->queue = std::make_shared<platform::Queue<Registration>>();
  registrations[register_id] = state->queue;
  const std::string token = new_token();
  internal::spawn::SpawnOptions options;
  options.cwd = spawn.cwd;
  // The task server is this program: it gets the credentials the daemon took out of its environment (its
  // model needs them) and the token it is for, explicitly.
  std::map<std::string, std::string> env;
  for (auto& [name, value] : trelmont::os::sealed_credentials()) env[name] = std::move(value);
  env["HOME"] = home;
  env[std::string(scrivel::kTokenVariable)] = token;
  // The task server carries a marker of its own, which what it starts inherits unless given another, and it
  // dies with the daemon, a killed one included: no task server runs on that no daemon answers for.
  env[std::string(platform::process::kWorkMarkerVariable)] = platform::process::new_work_marker();
  options.env = std::move(env);
  std::optional<internal::spawn::Process> process;
  // Caught by hand: the registration is dropped on a cancel too.
  std::exception_ptr failed;
  try {
    process = co_await process_manager->spawn(exec_path, args, std::move(options));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    registrations.erase(register_id);
    if (platform::is_cancellation(failed)) std::rethrow_exception(failed);
    json::array listed;
    for (const auto& a : args) listed.emplace_back(a);
    throw task_error(500, "Internal Server Error",
                     "Failed to spawn task process: " + platform::error_text(failed),
                     json::object{{"cwd", spawn.cwd}, {"exec_path", exec_path}, {"args", std::move(listed)}});
  }
  co_await logger().info("Spawned task process with PID " + process->pid.output() + " and ID " + register_id +
                         " at '" + spawn.cwd + "'");
  serving->spawn_ignoring_failure(watch_child(this, *process, state, spawn));

  std::optional<Registration> arrived;
  // Caught by hand: a timeout is told apart by its type, and the child is killed on a cancel too.
  try {
    auto queue = state->queue;
    arrived = co_await platform::with_timeout<Registration>(settings.task_register_timeout_ms,
                                                            [queue]() { return queue->pop(); });
  } catch (const platform::TimeoutError&) {
    arrived.reset();
  } catch (...) {
    failed = std::current_exception();
  }
  registrations.erase(register_id);
  if (failed || !arrived) {
    // The child is given up on either way: nothing would watch over it.
    std::exception_ptr kill_failed;
    // Caught by hand: a plain call, no task to await.
    try {
      process->kill(SIGKILL);
    } catch (...) {
      kill_failed = std::current_exception();
    }
    // And whatever it started: the child leads a process group of its own.
    process->kill_group(SIGKILL);
    if (kill_failed)
      co_await logger().warn("Could not stop the task process " + process->pid.output() + ": " +
                             platform::error_text(kill_failed));
    if (failed) std::rethrow_exception(failed);
    co_await logger().error("Timed out waiting for task to register after " +
                            std::to_string(settings.task_register_timeout_ms / 1000) + " seconds");
    throw task_error(500, "Internal Server Error", "Timed out waiting for task to register");
  }
  if (const auto* exited = std::get_if<TaskExited>(&*arrived))
    throw task_error(
        500, "Internal Server Error",
        "Task process exited before registering (status " + std::to_string(exited->status) + ")");
  const auto& registration = std::get<scrivel::RegisterRequest>(*arrived);
  if (state->exited)
    throw task_error(
        500, "Internal Server Error",
        "Task process exited before registering (status " + std::to_string(*state->exited) + ")");
  co_await logger().info("Received registration from task '" + registration.new_id.to_string() + "' ('" +
                         registration.id + "') on port " + std::to_string(registration.port));
  auto running = std::make_shared<Running>(
      Running::make(spawn.name, registration.new_id, registration.cwd, registration.port, clock->now(),
                    registration.web_search, registration.model, spawn.events, token));
  state->running = running;
  tasks.insert_or_assign(running->id, Task(running));
  if (spawn.lock) spawn.lock->task = running;
  serving->spawn_background(follow_child(this, running));
  co_return running;
}

platform::Task<void> Daemon::register_task(Request& request, ResponseWriter& writer) {
  auto bytes = co_await request.body.read_all();
  if (!platform::utf::is_valid(bytes))
    throw text_error(400, "Bad Request", "Invalid UTF-8 in request body: " + byte_literal(bytes));
  json::value value;
  try {
    value = json::parse(bytes);
  } catch (const std::exception& e) {
    throw text_error(400, "Bad Request", "Invalid JSON in request body: " + platform::error_text(e));
  }
  scrivel::RegisterRequest registration;
  try {
    registration = scrivel::RegisterRequest::from_json(value);
  } catch (const std::exception& e) {
    throw text_error(400, "Bad Request", "Failed to decode RegisterRequest: " + platform::error_text(e));
  }
  // Only a child this daemon started and still waits for may register: anything else cannot inject a task.
  auto waiting = registrations.find(registration.id);
  if (waiting == registrations.end())
    throw task_error(404, "Not Found", "No task is waiting for registration id: " + registration.id);
  co_await logger().info("Registered task '" + registration.id + "' on port " +
                         std::to_string(registration.port));
  waiting->second->push(registration);
  writer.write_header(200, "OK");
  co_await writer.write(json::write(scrivel::RegisterResponse{}.to_json()));
}

platform::Task<void> Daemon::forward_to_task(Request& request, ResponseWriter& writer, std::string id,
                                             std::vector<std::string> rest) {
  auto uuid = parse_task_id(id);
  auto* found = tasks.find(uuid);
  if (!found) throw task_error(404, "Not Found", "Task not found: " + id);
  std::shared_ptr<Running> running;
  if (const auto* r = std::get_if<std::shared_ptr<Running>>(found)) {
    running = *r;
  } else {
    Stopped stopped = std::get<Stopped>(*found);
    bool exists = false;
    std::exception_ptr failed = co_await platform::failure_of(
        [&]() -> platform::Task<void> { exists = co_await trelmont::fsx::exists(stopped.cwd); });
    if (failed)
      throw task_error(500, "Internal Server Error",
                       "Failed to check existence of 'cwd' path: " + platform::error_text(failed),
                       json::object{{"cwd", stopped.cwd}, {"error", internal::httpx::error_json(failed)}});
    if (!exists)
      throw task_error(404, "Not Found", "Cannot resume conversation: working directory has been removed",
                       json::object{{"cwd", stopped.cwd}, {"task_id", id}});
    auto [key, lock] = co_await lock_for(*this, stopped.cwd);
    std::optional<HttpError> busy;
    {
      auto permit = co_await lock->permit.acquire_permit();
      if (lock->task) {
        busy = task_error(409, "Conflict",
                          "A running task already exists for the specified 'cwd': " + stopped.cwd,
                          json::object{{"cwd", stopped.cwd}});
      } else {
        running = co_await spawn_task(
            SpawnTask{stopped.name, std::nullopt, false, stopped.id, stopped.cwd, lock, key, stopped.events});
      }
    }
    if (busy) {
      writer.write_header(busy->status(), busy->reason());
      co_await writer.write(busy->body());
      co_return;
    }
  }

  std::string path = "/v1/";
  for (std::size_t i = 0; i < rest.size(); ++i) path += (i ? "/" : "") + rest[i];
  http::ClientOptions options;
  // An event stream stays open as long as the child keeps it; everything else is bounded.
  const bool stream = !rest.empty() && rest.back() == "events";
  options.read_timeout_ms = stream ? 0 : kProxyTimeoutMs;
  http::Client client(running->base_url(), {{"Authorization", "Bearer " + running->token}}, options);
  std::optional<http::Response> response;
  // Caught by hand: only a client's failure is answered here.
  try {
    // Both enumerations list the nine methods in the same order.
    const auto method = static_cast<http::Method>(static_cast<std::uint8_t>(request.method));
    if (auto framing = body_framing(request)) {
      response.emplace(co_await client.request_streamed(method, path, request.body, *framing));
    } else {
      response.emplace(co_await client.request(method, path));
    }
  } catch (const http::ClientError& e) {
    throw task_error(502, "Bad Gateway", "Task " + id + " is not reachable: " + platform::error_text(e));
  }
  if (auto type = response->header("content-type")) {
    writer.header.set("Content-Type", std::string(*type));
    if (*type == "text/event-stream") writer.header.set("X-Accel-Buffering", "no");
  }
  writer.write_header(response->status(), response->reason());
  if (stream) {
    // Relayed piece by piece as the child writes them.
    for (;;) {
      auto piece = co_await response->read_some();
      if (piece.empty()) break;
      co_await writer.write(piece);
      co_await writer.flush();
    }
  } else {
    co_await writer.write_reader(*response);
  }
  co_await writer.flush();
}

platform::Task<void> Daemon::get_task_events(std::string id, ResponseWriter& writer) {
  co_await logger().info("Subscribing to events for task '" + id + "'");
  auto uuid = parse_task_id(id);
  auto* found = tasks.find(uuid);
  if (!found) throw task_error(404, "Not Found", "Task not found: " + id);
  TaskEvents log = task_events(*found);
  internal::httpx::EventStreamWriter stream(writer);
  stream.write_header(200);
  co_await writer.flush();
  // The replay starts at the oldest event kept. A reader that falls out of the ring has lost events: its
  // stream ends, and it reconnects to read the log afresh.
  for (auto cursor = log.first();;) {
    auto step = co_await next_within(log, cursor, kKeepAliveMs);
    if (step.behind) {
      co_await logger().warn("A reader of the events of task '" + id + "' fell behind; its stream ends");
      co_return;
    }
    if (!step.item) {
      co_await stream.write_comment("keep-alive");
      continue;
    }
    co_await stream.write(*step.item);
    ++cursor;
  }
}

platform::Task<void> Daemon::get_events(ResponseWriter& writer) {
  internal::httpx::EventStreamWriter stream(writer);
  stream.write_header(200);
  co_await writer.flush();
  auto snapshot = tasks.values();
  for (auto& task : snapshot) {
    auto* running = std::get_if<std::shared_ptr<Running>>(&task);
    if (!running) continue;
    if (auto failed = co_await platform::failure_of((*running)->sync())) {
      // The failure may quote a task's own words: shown through the terminal line writer.
      platform::terminal::say(stdout, "[WARN] (Daemon) Failed to sync status from task " +
                                          (*running)->id.to_string() + ": " + platform::error_text(failed));
    }
  }
  auto first = tasks_synchronized_event(snapshot);
  co_await stream.write_event(std::nullopt, first.event, first.data);
  // The log keeps only its newest notices, so a daemon that ran for weeks does not replay its whole history
  // to every new reader. A reader that falls out of the ring has lost notices: its stream ends, and it
  // reconnects to a fresh snapshot.
  for (auto cursor = event_log.first();;) {
    auto step = co_await next_within(event_log, cursor, kKeepAliveMs);
    if (step.behind) {
      co_await logger().warn("A reader of the daemon's event stream fell behind; its stream ends");
      co_return;
    }
    if (!step.item) {
      co_await stream.write_comment("keep-alive");
      continue;
    }
    ++cursor;
    const auto& notice = step.item;
    if (const auto* changed = std::get_if<TaskChanged>(&*notice)) {
      // A task that has left the map since has no record to send.
      const auto* task = tasks.find(changed->id);
      if (!task) continue;
      auto e = task_changed_event(*task);
      co_await stream.write_event(std::nullopt, e.event, e.data);
      continue;
    }
    auto e = login_event(*notice);
    co_await stream.write_event(std::nullopt, e.event, e.data);
  }
}

platform::Task<void> Daemon::list_tasks(ResponseWriter& writer) {
  co_await load_stopped();
  json::array list;
  for (const auto& task : tasks.values()) list.push_back(to_json(task));
  co_await write_json_answer(writer, json::write(json::object{{"tasks", std::move(list)}}));
}

platform::Task<void> Daemon::get_task(std::string id, ResponseWriter& writer) {
  auto uuid = parse_task_id(id);
  auto* found = tasks.find(uuid);
  if (!found) throw task_error(404, "Not Found", "Task not found: " + id);
  Task task = *found;
  if (auto* running = std::get_if<std::shared_ptr<Running>>(&task)) co_await (*running)->sync();
  co_await write_json_answer(writer, json::write(json::object{{"task", to_json(task)}}));
}

platform::Task<void> Daemon::list_models(ResponseWriter& writer) {
  auto models = co_await model_loader->models();
  std::optional<model::Model> first;
  if (!models.empty()) first = models.front();
  co_await write_json_answer(writer, json::write(model_listing_json(first, models)));
}

platform::Task<void> Daemon::listen_for_status_change(std::shared_ptr<Running> task) {
  const std::string task_id = task->id.to_string();
  co_await logger().info("Listening for status changes from task " + task_id + "...");
  http::ClientOptions options;
  options.read_timeout_ms = 0;
  options.idle_timeout_ms = 0;
  http::Client client(task->base_url(), {{"Authorization", "Bearer " + task->token}}, options);
  auto response = co_await client.get("/v1/events");
  if (!is_success(response.status())) {
    auto body = json::parse(co_await response.text());
    json::object metadata{
        {"code", response.status()}, {"reason", response.reason()}, {"body", std::move(body)}};
    json::object error{{"code", response.status()},
                       {"message", "Failed to connect to task event stream: " +
                                       std::to_string(response.status()) + " " + response.reason()},
                       {"metadata", std::move(metadata)}};
    throw json_error(500, "Internal Server Error", json::object{{"error", std::move(error)}});
  }
  co_await logger().info("Connected to task " + task_id + " event stream.");
  internal::httpx::EventStreamReader reader(response);
  for (;;) {
    auto e = co_await reader.read<ServerStreamEvent>();
    if (!e) break;
    task->events.put(*e);
    const auto* agent_event = std::get_if<event::Event>(&e->value);
    if (!agent_event) continue;
    if (is_stopping(*agent_event)) {
      co_await logger().info("Task " + task_id + " is now idle.");
      task->status = RunningStatus::Idle;
      event_log.put(TaskChanged{task->id});
    } else if (agent_event->kind() == event::EventDesc::Kind::PreConversation) {
      co_await logger().info("Task " + task_id + " is now busy.");
      task->status = RunningStatus::Generating;
      event_log.put(TaskChanged{task->id});
    }
  }
  response.close();
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
