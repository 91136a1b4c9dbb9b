// Coroutines here take references only to what their caller keeps alive until they end: the request and
// the writer the server owns while it awaits its handler, and the daemon, which outlives its server and
// every service (see docs/conventions.md, "Coroutine lifetimes"). The supervisor tasks, which outlive their
// request, take their values by value and the daemon by pointer.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "scrivel/runtime/service.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "platform/error.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/read_model/event_stream.hpp"
#include "scrivel/runtime/loop.hpp"
#include "scrivel/tools/events.hpp"

namespace json = platform::json;
using scrivel::journal_forms::text_of;

namespace scrivel {

namespace {

constexpr const char* kStartedKind = "runtime.service_started";
constexpr const char* kFinishedKind = "runtime.service_finished";
constexpr const char* kFailedKind = "runtime.service_failed";

std::int32_t clamp_option(const json::value& payload, const char* key, std::int32_t fallback,
                          std::int32_t low, std::int32_t high) {
  return std::max(std::min(json_int(payload, key, fallback), high), low);
}

HttpError missing_root(const std::string& session_id, const char* message) {
  json::object error{{"code", -1}, {"message", message}, {"metadata", {{"session_id", session_id}}}};
  return json_error(400, "Bad Request", json::object{{"error", std::move(error)}});
}

json::object service_event(Daemon& daemon, const std::string& session_id, const std::string& book_root,
                           const json::object& payload, const char* kind, const char* title,
                           const std::string& status, const std::string& detail) {
  auto event = scrivel_event(session_id, runtime_service_id(session_id, payload), "runtime", kind, title,
                             status, detail, daemon.clock->now());
  return runtime_service_attach(event, book_root, payload);
}

platform::Task<void> persist_failed(Daemon& daemon, std::string session_id, std::string book_root,
                                    json::object payload, std::string message) {
  auto event = service_event(daemon, session_id, book_root, payload, kFailedKind, "Runtime service failed",
                             "failed", message);
  co_await append_session_journal(book_root, session_id, "event", std::move(event));
}

// The supervisor: the service's work; a failure (not a cancellation) is logged and journaled.
platform::Task<void> supervise(Daemon* daemon, std::string session_id, std::string book_root,
                               json::object payload) {
  // A cancel ends the supervisor quietly: its group counts no cancel as a failure.
  auto failure =
      co_await platform::failure_of(runtime_service_execute(*daemon, session_id, book_root, payload));
  if (!failure || co_await being_cancelled()) co_return;
  auto text = platform::error_text(failure);
  co_await logger().error("Scrivel runtime service failed: " + text);
  co_await persist_failed(*daemon, std::move(session_id), std::move(book_root), std::move(payload), text);
}

// Runs one supervisor in the handle's group; however it ends, the session is no longer running a service.
// Nothing it raises reaches the serving group.
platform::Task<void> run_service(Daemon* daemon, std::shared_ptr<RuntimeServiceTask> handle,
                                 std::shared_ptr<ScrivelSessionBinding> binding, std::string session_id,
                                 std::string book_root, json::object payload) {
  struct Ended {
    RuntimeServiceTask* handle;
    ScrivelSessionBinding* binding;
    Ended(RuntimeServiceTask* h, ScrivelSessionBinding* b) : handle(h), binding(b) {}
    Ended(const Ended&) = delete;
    Ended& operator=(const Ended&) = delete;
    ~Ended() {
      binding->runtime_service_running = false;
      handle->ended = true;
      if (!platform::loop_closing()) handle->ended_signal.notify_all();
    }
  } ended{handle.get(), binding.get()};
  handle->group.spawn(supervise(daemon, std::move(session_id), std::move(book_root), std::move(payload)));
  try {
    co_await handle->group.wait();
  } catch (...) {
    // A failure of the supervisor ends only this service.
    ended.handle->ended = true;
  }
}

json::object start_answer(const std::string& session_id, const std::string& book_root,
                          const json::object& payload, bool started, json::value started_event) {
  return service_answer(session_id, book_root, runtime_service_id(session_id, payload),
                        started ? "started" : "running", started,
                        started ? "Tarnwick native runtime service started in the daemon task group."
                                : "Tarnwick native runtime service is already running for this session.",
                        std::move(started_event), runtime_service_loop_payload(session_id, payload));
}

bool is_service_kind(std::string_view kind) {
  return kind == kStartedKind || kind == kFinishedKind || kind == kFailedKind;
}

}  // namespace

json::object service_answer(const std::string& session_id, const std::string& book_root,
                            const std::string& service_id, std::string_view status, bool started,
                            std::string_view message, json::value started_event, json::value loop_options) {
  auto out = answer_head("scrivel-runtime-service", true, session_id, book_root);
  out["service_id"] = service_id;
  out["status"] = status;
  out["started"] = started;
  out["message"] = message;
  out["started_event"] = std::move(started_event);
  out["loop_options"] = std::move(loop_options);
  return out;
}

std::string runtime_service_id(const std::string& session_id, const json::value& payload) {
  auto id = scrivel_json_string(payload, "service_id", "");
  return id.empty() ? "scrivel-service-" + session_id : id;
}

json::object runtime_service_loop_payload(const std::string& session_id, const json::value& payload) {
  json::object options;
  options["consumer_id"] = scrivel_json_string(payload, "consumer_id", "tarnwick-native-runtime-service");
  options["max_turns"] = clamp_option(payload, "max_turns", 8, 1, 32);
  options["live_wait_ms"] = clamp_option(payload, "live_wait_ms", 5000, 0, 30000);
  options["poll_ms"] = clamp_option(payload, "poll_ms", 250, 25, 2000);
  options["runtime_service"] = true;
  options["service_id"] = runtime_service_id(session_id, payload);
  return options;
}

json::object runtime_service_attach(const json::value& event, const std::string& book_root,
                                    const json::value& payload) {
  json::object out;
  out["id"] = text_of<&EventHead::id>(event);
  out["protocol"] = text_of<&EventHead::protocol>(event);
  out["session_id"] = text_of<&EventHead::session_id>(event);
  out["command_id"] = text_of<&EventHead::command_id>(event);
  out["lane"] = text_of<&EventHead::lane>(event, "runtime");
  out["kind"] = text_of<&EventHead::kind>(event);
  out["title"] = text_of<&EventHead::title>(event, "Runtime service");
  out["status"] = text_of<&EventHead::status>(event, "running");
  out["detail"] = text_of<&EventHead::detail>(event);
  out["source"] = scrivel_json_string(event, "source", "tarnwick-native-scrivel");
  out["book_root"] = book_root;
  std::string session_id(text_of<&EventHead::session_id>(event));
  out["service_id"] = runtime_service_id(session_id, payload);
  out["runtime_service"] = true;
  auto options = runtime_service_loop_payload(session_id, payload);
  for (const auto* key : {"consumer_id", "max_turns", "live_wait_ms", "poll_ms"}) out[key] = options.at(key);
  const auto* created = event.is_object() ? event.as_object().if_contains("created_at") : nullptr;
  out["created_at"] = created != nullptr ? *created : json::value(0);
  return out;
}

json::object runtime_service_finish_event(const json::value& event, const std::string& book_root,
                                          const json::value& payload, const json::value& loop_record) {
  auto out = runtime_service_attach(event, book_root, payload);
  out["ran_turn_count"] = json_int(loop_record, "ran_turn_count", 0);
  out["failed_turn_count"] = json_int(loop_record, "failed_turn_count", 0);
  out["stopped_by"] = scrivel_json_string(loop_record, "stopped_by", "");
  return out;
}

std::string runtime_service_status(const json::value& loop_record) {
  if (json_int(loop_record, "failed_turn_count", 0) > 0) return "failed";
  auto stopped_by = scrivel_json_string(loop_record, "stopped_by", "");
  if (stopped_by == "cancelled") return "cancelled";
  if (stopped_by == "approval") return "waiting";
  return "done";
}

json::object runtime_service_state_payload(const std::string& session_id, const std::string& book_root,
                                           const json::array& events, const std::string& service_id) {
  json::array selected;
  for (const auto& event : events)
    if (service_id.empty() || scrivel_json_string(event, "service_id", "") == service_id)
      selected.push_back(event);
  std::string status = "idle";
  json::object latest;
  if (!selected.empty()) {
    latest = selected.back().is_object() ? selected.back().as_object() : json::object{};
    status = scrivel_json_string(latest, "kind", "") == kStartedKind
                 ? std::string("running")
                 : scrivel_json_string(latest, "status", "unknown");
  }
  auto state = session_record_head("scrivel-runtime-service-state", session_id, book_root);
  state["service_id"] = service_id.empty() ? scrivel_json_string(latest, "service_id", "") : service_id;
  state["status"] = status;
  state["running"] = status == "running";
  state["event_count"] = selected.size();
  state["journal_jsonl"] = session_journal_path(book_root, session_id);
  state["latest_event"] = std::move(latest);
  state["events"] = std::move(selected);
  return state;
}

platform::Task<json::object> service_launch(Daemon& daemon, platform::TaskGroup* group,
                                            std::string session_id, std::string book_root,
                                            json::object payload) {
  auto binding = daemon.binding_for_session(session_id);
  if (book_root.empty() || (!binding->book_root.empty() && binding->book_root != book_root)) {
    json::object metadata{
        {"session_id", session_id}, {"book_root", binding->book_root}, {"requested_book_root", book_root}};
    json::object error{{"code", -1},
                       {"message", "Scrivel session is bound to a different Pagrel root"},
                       {"metadata", metadata}};
    throw json_error(409, "Conflict", json::object{{"error", std::move(error)}});
  }
  if (binding->book_root.empty()) binding->book_root = book_root;
  if (binding->runtime_service_running)
    co_return start_answer(session_id, binding->book_root, payload, false, nullptr);
  if (group == nullptr) throw platform::Failure("the daemon is not serving");
  // Marked before the first wait: a second start arriving while this one journals finds the service running.
  binding->runtime_service_running = true;
  auto started =
      service_event(daemon, session_id, book_root, payload, kStartedKind, "Runtime service started",
                    "running", "Tarnwick native runtime service is supervising queued Scrivel commands.");
  // The running mark is taken back when the journal refuses the start, a cancel too.
  auto unmark = platform::defer([&binding] { binding->runtime_service_running = false; });
  co_await append_session_journal(book_root, session_id, "event", started);
  unmark.dismiss();
  auto handle = std::make_shared<RuntimeServiceTask>();
  binding->runtime_service_task = handle;
  group->spawn_background(run_service(&daemon, handle, binding, session_id, book_root, payload));
  co_return start_answer(session_id, book_root, payload, true, std::move(started));
}

platform::Task<void> service_stop(Daemon& daemon, std::string session_id) {
  auto binding = daemon.scrivel_bindings.find(session_id);
  if (!binding || !binding->runtime_service_running || !binding->runtime_service_task) co_return;
  auto handle = binding->runtime_service_task;
  handle->group.cancel();
  while (!handle->ended) co_await handle->ended_signal.wait();
}

platform::Task<void> runtime_service_execute(Daemon& daemon, std::string session_id, std::string book_root,
                                             json::object payload) {
  auto options = runtime_service_loop_payload(session_id, payload);
  auto record = co_await runtime_loop_execute(daemon, session_id, book_root, std::move(options));
  auto event =
      scrivel_event(session_id, runtime_service_id(session_id, payload), "runtime", kFinishedKind,
                    "Runtime service finished", runtime_service_status(record),
                    scrivel_json_string(record, "message", "Tarnwick native runtime service finished."),
                    daemon.clock->now());
  co_await append_session_journal(book_root, session_id, "event",
                                  runtime_service_finish_event(event, book_root, payload, record));
}

platform::Task<json::array> runtime_service_events(std::string session_id, std::string book_root) {
  auto records = co_await read_session_journal_records(session_journal_path(book_root, session_id));
  json::array out;
  for (auto& event : journal_entries(*records, "event")) {
    // Events reported by clients never stand for the daemon's own service.
    if (scrivel_json_string(event, "source", "") == "tarnwick-native-runtime-events") continue;
    if (is_service_kind(text_of<&EventHead::kind>(event))) out.push_back(std::move(event));
  }
  co_return out;
}

platform::Task<void> scrivel_runtime_service(Daemon& daemon, internal::httpx::Request& request,
                                             internal::httpx::ResponseWriter& writer,
                                             std::string session_id) {
  auto [body, book_root] = co_await read_book_request(request, "Scrivel runtime service", session_id);
  auto payload = body.is_object() ? body.as_object() : json::object{};
  auto answer = co_await service_launch(daemon, daemon.group(), session_id, book_root, std::move(payload));
  co_await write_accepted_json(writer, std::move(answer));
}

platform::Task<void> runtime_service_state(internal::httpx::Request& request,
                                           internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto book_root = request_string(request, "book_root", "");
  if (book_root.empty())
    throw missing_root(session_id, "Scrivel runtime service state requires book_root query");
  auto events = co_await runtime_service_events(session_id, book_root);
  auto state =
      runtime_service_state_payload(session_id, book_root, events, request_string(request, "service_id", ""));
  co_await write_json_answer(writer, json::write_pretty(state));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
