/*
 * Accepts a package result posted for a session, updates the session's binding, stores an event
 * and answers with both. `scrivel_package_result` is the entry: it reads and validates the body,
 * takes the session lock, checks the book root, then changes the binding and persists. The small
 * field readers serve the validation and the later steps alike, so both see the same value
 * whichever key supplied it. The binding is shared state, and the handler looks it up, changes it
 * and copies it into the answer while it holds the lock.
 */
#include "scrivel/packages/result.hpp"

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/intake/command_validation.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/records.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/session/store.hpp"
#include "scrivel/tools/events.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the daemon, which
// outlives its server, and the request and the writer the server owns while it awaits its handler (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;

namespace {

// The second key is consulted when the first is absent and also when it holds an empty string, so
// `{"event":"","kind":"package_built"}` gives `package_built`.
std::string first_non_empty(const json::value& body, std::string_view key, std::string_view fallback_key) {
  auto text = scrivel_json_string(body, key, "");
  if (text.empty()) text = scrivel_json_string(body, fallback_key, "");
  return text;
}

}  // namespace

std::string package_result_event(const json::value& body) { return first_non_empty(body, "event", "kind"); }

std::string package_result_path(const json::value& body) {
  return first_non_empty(body, "path", "artifact_path");
}

// The query wins over the body and the body over the fallback; an empty text at one level passes
// the choice to the next.
std::string package_result_book_root(std::string_view query_root, const json::value& body,
                                     std::string_view fallback) {
  if (!query_root.empty()) return std::string(query_root);
  auto from_body = scrivel_book_root(body);
  if (!from_body.empty()) return from_body;
  return std::string(fallback);
}

// The last case covers event names that validation refuses, so the function has an answer for
// every input.
std::string package_result_status(std::string_view event) {
  if (event == "package_verified") return "verified";
  if (event == "package_built") return "built";
  return "recorded";
}

// Collects the problems instead of stopping at the first, so one answer can name them together. An
// unknown event is listed as missing `event` even when the member is present, because the later
// steps expect one of the two names.
json::object validate_package_result_body(std::string_view session_id, const json::value& body) {
  auto command_id = package_result_command_id(body);
  auto event = package_result_event(body);
  auto path = package_result_path(body);
  auto missing = missing_envelope_fields(body, session_id);
  if (command_id.empty()) missing.emplace_back("command_id");
  if (event != "package_built" && event != "package_verified") missing.emplace_back("event");
  if (path.empty()) missing.emplace_back("path");
  return body_check("Scrivel package result", session_id, std::move(missing),
                    {{"command_id", command_id}, {"event", event}, {"path", path}});
}

// The time is part of the id: session s1, command c1 and time 1700000000123 give
// `tarnwick-s1-c1-package_built-1700000000123`. The same result posted again at another
// millisecond therefore gets an id of its own.
json::object package_result_event_record(std::string_view session_id, std::string_view command_id,
                                         const json::value& body, std::int64_t now_ms) {
  auto event_name = package_result_event(body);
  auto path = package_result_path(body);
  auto detail = scrivel_json_string(body, "detail", "");
  // An empty `detail` is treated like an absent one, so the event has text to show.
  if (detail.empty()) detail = "Tarnwick recorded package result at " + path;
  auto event = event_head(
      {.id = "tarnwick-" + std::string(session_id) + "-" + std::string(command_id) + "-" + event_name + "-" +
             std::to_string(now_ms),
       .session_id = session_id,
       .command_id = command_id,
       .lane = "artifact",
       .kind = "runtime." + event_name,
       .event = event_name,
       .title = event_name == "package_verified" ? "Scrivel package verified" : "Scrivel package built",
       .status = package_result_status(event_name),
       .detail = detail});
  event["path"] = path;
  event["package_result"] = package_result_payload(body);
  event["created_at"] = now_ms;
  event["source"] = "tarnwick-native-scrivel";
  return event;
}

platform::Task<void> scrivel_package_result(Daemon& daemon, internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto body = co_await read_json_body(request, "Invalid JSON body for Scrivel package result");
  auto validation = validate_package_result_body(session_id, body);
  require_valid_body(validation, "");
  // With an empty fallback, "" means that the request named no root.
  auto requested_root = package_result_book_root(request_book_root(request), body, "");
  // Held in an optional so that it can be released before the function ends. It is taken before
  // the binding is looked up, so a parallel request for the same session cannot change the root
  // between the check and its use.
  std::optional<ScrivelSessionLocks::Guard> guard(co_await daemon.session_locks.lock(session_id));
  // A relative root would bind the session to a store under the daemon's working directory (a root the
  // binding already has wins over the request's, so only an unbound session is at risk).
  auto known = daemon.scrivel_bindings.find(session_id);
  // A request without a root passes, even for an unbound session. The check stands before the
  // counters below, so a refusal leaves them as they were.
  if ((!known || known->book_root.empty()) && !requested_root.empty() &&
      !book_root_is_absolute(requested_root)) {
    json::object metadata{{"session_id", session_id}, {"book_root", requested_root}};
    scrivel_refuse(400, "Bad Request", "Scrivel book_root must be an absolute path", &metadata);
  }
  auto command_id = package_result_command_id(body);
  auto event_name = package_result_event(body);
  auto now = daemon.clock->now();
  auto binding = daemon.binding_for_session(session_id);
  binding->command_count += 1;
  binding->last_command_id = command_id;
  binding->last_updated = now;
  // Uses the same `now` as the binding, so `last_updated` and the event's `created_at` agree.
  auto event = package_result_event_record(session_id, command_id, body, now);
  // Fills an empty root but does not replace one. It has to precede the persist call, which
  // receives the binding with the root already set.
  if (binding->book_root.empty() && !requested_root.empty()) binding->book_root = requested_root;
  co_await daemon.persist_package_result(body.as_object(), *binding, event);

  auto out = command_answer_head(true, session_id, command_id);
  out["event"] = event_name;
  out["status"] = package_result_status(event_name);
  out["message"] = "Tarnwick recorded Scrivel package result `" + event_name + "`";
  // Copies the binding into the answer while the lock is still held; after the release another
  // request may change it.
  out["binding"] = binding->to_json();
  out["package_result"] = package_result_payload(body);
  // The event is moved here, after its last use by the persist call.
  out["events"] = json::array{std::move(event)};
  guard.reset();  // a slow reader of the answer does not hold the session up
  co_await write_accepted_json(writer, std::move(out));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
