/*
 * Takes a command for a coding session over HTTP and queues it in the session's journal for a
 * runtime to run later. The request is read and validated first; then, under the session's lock,
 * the session is bound to its book root, the model is settled and the command is appended. That
 * append is the point of acceptance: the refusals come before it, and a failure to write the event
 * or the session afterwards is only logged. The small functions at the top settle how a command's
 * kind, model and options are read.
 */
#include "scrivel/intake/command_intake.hpp"

#include "platform/text/utf.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/intake/command_validation.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/session/lock.hpp"
#include "scrivel/session/store.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the daemon, which
// outlives its server, and the request and the writer the server owns while it awaits its handler (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;

// Blanks at either end are refused, not trimmed away: " m1" gives no selector instead of "m1".
std::optional<std::string> runtime_model_selector(std::string_view text) {
  if (text.empty() || platform::utf::trim_blanks(text).size() != text.size()) return std::nullopt;
  return std::string(text);
}

// A value that is no object, or whose "command" is missing or not a string, counts as a prompt.
// Any other string is returned as it is, known or not.
std::string scrivel_command_kind(const json::value& command) {
  const auto* object = command.if_object();
  const auto* member = object ? object->if_contains("command") : nullptr;
  if (member == nullptr || !member->is_string()) return "prompt";
  return std::string(member->get_string());
}

std::string command_control(std::string_view kind) {
  if (kind == "steer" || kind == "cancel") return std::string(kind);
  return "prompt";
}

bool command_inherits_session_model(const json::value& command) {
  auto kind = scrivel_command_kind(command);
  if (kind != "prompt" && kind != "package" && kind != "steer") return false;
  return runtime_turn_requested_model(command).empty();
}

// Works on a copy and leaves the caller's command as it was. The copy comes back unchanged when
// the session has no model, the command names its own, or its kind does not inherit one.
json::object command_with_session_model(const json::object& command, std::string_view session_model) {
  const json::value value(command);
  if (session_model.empty() || !command_inherits_session_model(value)) return command;
  return json_object_with_field(value, "model", json::value(session_model));
}

// The command's own flag goes before the one in its payload: false outside and true inside gives
// false.
bool command_web_search(const json::value& command) {
  return json_bool(command, "web_search",
                   json_bool(json_object_field_or_empty(command, "payload"), "web_search", false));
}

bool book_root_is_absolute(std::string_view book_root) { return book_root.starts_with('/'); }

// Does not return: callers rely on the throw to stop them. The metadata is copied into the error
// first, so a caller may pass the address of a local.
void scrivel_refuse(std::int32_t status, std::string reason, std::string_view message,
                    const json::object* metadata) {
  json::object error{{"code", -1}, {"message", message}};
  if (metadata != nullptr) error["metadata"] = *metadata;
  throw json_error(status, std::move(reason), json::object{{"error", std::move(error)}});
}

namespace {

// Answers both a new command and a duplicate, with queued true in either case. An empty events
// list means a duplicate or an event that could not be stored.
json::object queue_response(const ScrivelSessionBinding& binding, const std::string& session_id,
                            const std::string& command_id, const std::string& kind,
                            const std::string& queue_source, json::array events) {
  auto out = command_answer_head(true, session_id, command_id);
  out["queued"] = true;
  out["control"] = command_control(kind);
  out["message"] = "Tarnwick queued `" + kind + "` for native runtime-turn execution";
  out["queue_source"] = queue_source;
  out["runtime_turn_endpoint"] = "/v1/code/sessions/" + session_id + "/runtime-turn?book_root=<path>";
  out["binding"] = binding.to_json();
  out["events"] = std::move(events);
  return out;
}

}  // namespace

platform::Task<json::object> queue_command_response(Daemon& daemon, std::string session_id, json::object body,
                                                    std::string queue_source) {
  // The command is held once: read, given the session's model and journalled as this one value.
  json::value command_value(std::move(body));
  auto book_root = scrivel_book_root(command_value);
  if (!book_root_is_absolute(book_root)) {
    json::object metadata{{"session_id", session_id}, {"book_root", book_root}};
    scrivel_refuse(400, "Bad Request", "Scrivel book_root must be an absolute path", &metadata);
  }
  // Held until the coroutine ends, across every await below, so that two commands of one session
  // cannot interleave between reading the session's model and updating it.
  auto guard = co_await daemon.session_locks.lock(session_id);
  const auto queued_at = daemon.clock->now();
  auto binding = daemon.binding_for_session(session_id);
  if (!binding->bind_book_root(book_root)) {
    json::object metadata{{"session_id", session_id},
                          {"bound_book_root", binding->book_root},
                          {"requested_book_root", book_root}};
    scrivel_refuse(409, "Conflict", "Scrivel session is already bound to a different Pagrel root", &metadata);
  }
  co_await binding->restore_first_user_prompt();
  co_await binding->restore_session_metadata();

  // Filled in before the record is made, so the journal holds the model the command was accepted
  // with: on a session using m1, a prompt without a model is journalled with m1.
  if (!binding->model.empty() && command_inherits_session_model(command_value))
    command_value.as_object()["model"] = binding->model;
  auto requested = runtime_turn_requested_model(command_value);
  auto selector = runtime_model_selector(requested);
  json::object model_metadata{{"requested_model", requested}};
  // An empty model here means that neither the command nor the session supplied one. The refusal
  // throws, so the selector is set from here on.
  if (!selector)
    scrivel_refuse(400, "Bad Request", "Scrivel requires a model selected from the provider catalog",
                   &model_metadata);
  if (!daemon.model_loader || !co_await daemon.model_loader->get_model(selector))
    scrivel_refuse(400, "Bad Request", "Scrivel model is not available", &model_metadata);

  auto command_id =
      scrivel_json_string(json_object_field_or_empty(command_value, "packet"), "command_id", "");
  auto kind = scrivel_command_kind(command_value);
  auto record = command_record(command_value.as_object(), *binding, daemon.clock->now());
  // Decided under the journal's lock: a command id already journalled is neither counted nor announced again.
  auto outcome =
      co_await append_session_journal_outcome(book_root, session_id, "command", std::move(record), nullptr);
  // Sending a stored command again is harmless to the session: it gets the usual answer without
  // events, and the count, model and last command stay as they were.
  if (outcome == AppendOutcome::Duplicate)
    co_return queue_response(*binding, session_id, command_id, kind, queue_source, json::array());

  binding->command_count += 1;
  binding->remember_workspace(command_value);
  // A model named by one command becomes the session's: after a command with m2 on a session using
  // m1, the next prompt without a model gets m2.
  binding->model = requested;
  binding->remember_first_user_prompt(command_value);
  binding->last_command_id = command_id;
  binding->last_updated = queued_at;
  auto event = scrivel_event(
      session_id, command_id, "runtime", "command.queued_for_runtime_turn",
      "Scrivel command queued for native runtime turn", "queued",
      "Queued `" + kind + "` for Tarnwick native runtime-turn execution without spawning a generic task.",
      queued_at);
  // The command is stored: it is accepted, and a runtime will run it. What follows (its queue event, and
  // session.json, which is rebuilt from the journal) is written as far as the disk lets; a failure there is
  // logged, and the answer lists the event only when it was stored.
  json::array stored;
  // The event joins the answer only once its write has succeeded. If that write fails, the session
  // is not written either and events is empty; if only the session write fails, the event is still
  // listed. The caller gets its answer in both cases.
  if (auto failed = co_await platform::failure_of([&]() -> platform::Task<void> {
        co_await daemon.persist_event(*binding, event);
        stored.emplace_back(event);
        co_await daemon.persist_session(*binding);
      })) {
    co_await logger().warn("Stored command '" + command_id + "' of session '" + session_id +
                           "', but not all of its records: " + platform::error_text(failed));
  }
  co_return queue_response(*binding, session_id, command_id, kind, queue_source, std::move(stored));
}

platform::Task<void> accept_command(Daemon& daemon, internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto body = co_await read_json_body(request, "Invalid JSON body for Scrivel command");
  auto validation = validate_command_body(session_id, body);
  require_valid_body(validation, "Invalid Scrivel command");
  auto response = co_await queue_command_response(daemon, std::move(session_id), std::move(body.as_object()),
                                                  "tarnwick-native-command-queue");
  // Nothing is written to the client until the command has been queued, so a refusal thrown above
  // is not preceded by a 202.
  writer.header.set("Content-Type", "application/json");
  writer.write_header(202, "Accepted");
  co_await writer.write(json::write_pretty(response));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
