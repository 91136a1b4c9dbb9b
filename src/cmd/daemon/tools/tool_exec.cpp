// POST /v1/code/sessions/{id}/tool-exec: one native tool call against the session's book, without a runtime
// turn. The call's tool-result event is journaled and the snapshot rewritten; the answer is the execution
// record. There is no approval here: a call that would need operator approval is refused.
//
// The handler takes the request and writer by reference: the server owns both while it awaits the handler
// (docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "cmd/daemon/book_request.hpp"
#include "cmd/daemon/daemon.hpp"
#include "cmd/daemon/json.hpp"
#include "cmd/daemon/router.hpp"
#include "cmd/daemon/session_store.hpp"
#include "cmd/daemon/tools/dispatch.hpp"
#include "cmd/daemon/tools/results.hpp"

namespace cmd::daemon {

namespace json = platform::json;

namespace {

HttpError refusal(std::int32_t status, std::string reason, std::string_view message, json::value metadata) {
  json::object error;
  error["code"] = -1;
  error["message"] = message;
  if (!metadata.is_null()) error["metadata"] = std::move(metadata);
  return json_error(status, std::move(reason), json::object{{"error", std::move(error)}});
}

}  // namespace

platform::Task<void> Daemon::scrivel_tool_execute(std::string session_id, internal::httpx::Request& request,
                                                  internal::httpx::ResponseWriter& writer) {
  auto body = co_await scrivel_read_json_body(request, "Invalid JSON body for Scrivel tool execution");
  auto book_root = scrivel_query_or_body_book_root(scrivel_request_book_root(request), body);
  scrivel_require_valid_body(scrivel_validate_tool_call_body(session_id, book_root, body),
                             "Invalid Scrivel tool execution payload");

  // The approval rules read `tool`; the dispatch also accepts the name fallbacks, so the rules see the name
  // the dispatch will run.
  auto tool = scrivel_tool_name(body);
  auto command_id = scrivel_tool_command_id(body);
  auto reason =
      scrivel_runtime_tool_approval_reason(scrivel_json_object_with_field(body, "tool", json::value(tool)));
  if (!reason.empty())
    throw refusal(409, "Conflict", reason,
                  json::object{{"session_id", session_id}, {"command_id", command_id}, {"tool", tool}});

  auto binding = scrivel_binding_for_session(session_id);
  if (!binding->bind_book_root(book_root))
    throw refusal(409, "Conflict", "Scrivel session is already bound to a different Pagrel root",
                  json::object{{"session_id", session_id},
                               {"bound_book_root", binding->book_root},
                               {"requested_book_root", book_root}});

  auto record = co_await scrivel_execute_tool_call(session_id, book_root, body, clock->now());
  auto event = scrivel_json_object_field_or_empty(record, "event");
  binding->command_count += 1;
  binding->last_command_id = scrivel_json_string(record, "command_id", "");
  binding->last_updated = clock->now();
  binding->add_live_event(event);
  co_await scrivel_persist_event(*binding, event);
  co_await scrivel_persist_session(*binding);

  writer.header.set("Content-Type", "application/json");
  writer.write_header(202, "Accepted");
  co_await writer.write(json::write_pretty(record));
}

}  // namespace cmd::daemon
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
