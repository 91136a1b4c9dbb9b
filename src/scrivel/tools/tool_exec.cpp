// POST /v1/code/sessions/{id}/tool-exec: one native tool call against the session's book, without a runtime
// turn. The call's tool-result event is journaled and the snapshot rewritten; the answer is the execution
// record. There is no approval here: a call that would need operator approval is refused.
//
// The handler takes the request and writer by reference: the server owns both while it awaits the handler
// (docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// The call's body is a lambda coroutine awaited in the statement that makes it, which its captures outlive.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
#include <algorithm>
#include <memory>
#include <string>

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/http/unanswered.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/session/store.hpp"
#include "scrivel/tools/dispatch.hpp"
#include "scrivel/tools/process_tools.hpp"
#include "scrivel/tools/results.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// Past a tool's own time-out, the room its call has to journal the result and answer.
constexpr std::int64_t kToolExecAnswerRoomMs = 10000;

HttpError refusal(std::int32_t status, std::string reason, std::string_view message, json::value metadata) {
  json::object error;
  error["code"] = -1;
  error["message"] = message;
  if (!metadata.is_null()) error["metadata"] = std::move(metadata);
  return json_error(status, std::move(reason), json::object{{"error", std::move(error)}});
}

}  // namespace

platform::Task<void> Daemon::tool_execute(std::string session_id, internal::httpx::Request& request,
                                          internal::httpx::ResponseWriter& writer) {
  auto body = co_await read_json_body(request, "Invalid JSON body for Scrivel tool execution");
  auto book_root = query_or_body_book_root(request_book_root(request), body);
  require_valid_body(validate_tool_call_body(session_id, book_root, body),
                     "Invalid Scrivel tool execution payload");

  // The approval rules read `tool`; the dispatch also accepts the name fallbacks, so the rules see the name
  // the dispatch will run.
  auto tool = scrivel_tool_name(body);
  auto command_id = tool_command_id(body);
  auto reason = runtime_tool_approval_reason(json_object_with_field(body, "tool", json::value(tool)));
  if (!reason.empty())
    throw refusal(409, "Conflict", reason,
                  json::object{{"session_id", session_id}, {"command_id", command_id}, {"tool", tool}});

  auto binding = binding_for_session(session_id);
  if (!binding->bind_book_root(book_root))
    throw refusal(409, "Conflict", "Scrivel session is already bound to a different Pagrel root",
                  json::object{{"session_id", session_id},
                               {"bound_book_root", binding->book_root},
                               {"requested_book_root", book_root}});

  // The call's own bound: the tool's time-out (as its run caps it), and room to journal and answer after.
  const auto arguments = json_object_field_or_empty(body, "arguments");
  const std::int64_t tool_bound_ms =
      std::min<std::int64_t>(json_int(arguments, "timeout_ms", 60000), kScrivelToolTimeoutCapMs);
  auto waits_for = std::make_shared<std::string>("the tool's run (its process, or a worker of the pool)");
  co_await say_when_unanswered(
      "A tool-exec call (tool " + tool + ", session " + session_id + ", command " + command_id + ")",
      tool_bound_ms + kToolExecAnswerRoomMs, waits_for, [&]() -> platform::Task<void> {
        auto record = co_await execute_tool_call(session_id, book_root, body, clock->now());
        auto event = json_object_field_or_empty(record, "event");
        binding->command_count += 1;
        binding->last_command_id = scrivel_json_string(record, "command_id", "");
        binding->last_updated = clock->now();
        binding->add_live_event(event);
        *waits_for = "its event to be written to the session's journal";
        co_await persist_event(*binding, event);
        *waits_for = "the session's snapshot to be written";
        co_await persist_session(*binding);
        *waits_for = "its answer to be sent";
        co_await write_accepted_json(writer, std::move(record));
      });
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
