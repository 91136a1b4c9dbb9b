// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "scrivel/runtime/turn_submit.hpp"

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/intake/command_validation.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/read_model/book_request.hpp"
#include "scrivel/runtime/service.hpp"
#include "scrivel/session/record.hpp"

namespace json = platform::json;

namespace scrivel {

platform::Task<json::object> start_runtime_service(Daemon& daemon, platform::TaskGroup* group,
                                                   std::string session_id, std::string book_root,
                                                   json::object body) {
  if (daemon.runtime_service_start)
    co_return co_await daemon.runtime_service_start(group, std::move(session_id), std::move(book_root),
                                                    std::move(body));
  auto binding = daemon.binding_for_session(session_id);
  if (book_root.empty() || (!binding->book_root.empty() && binding->book_root != book_root)) {
    json::object metadata{
        {"session_id", session_id}, {"book_root", binding->book_root}, {"requested_book_root", book_root}};
    scrivel_refuse(409, "Conflict", "Scrivel session is bound to a different Pagrel root", &metadata);
  }
  if (binding->book_root.empty()) binding->book_root = book_root;
  bool running = binding->runtime_service_running;
  co_return service_answer(
      session_id, book_root, runtime_service_id(session_id, body), running ? "running" : "not-started", false,
      running ? "Tarnwick native runtime service is already running for this session."
              : "Tarnwick has no native runtime service in this daemon; the command stays queued.",
      nullptr, json::object{});
}

platform::Task<json::object> submit_turn_response(Daemon& daemon, platform::TaskGroup* group,
                                                  std::string session_id, json::object body) {
  auto queue = co_await queue_command_response(daemon, session_id, body, "tarnwick-submit-turn");
  auto book_root = scrivel_json_string(body, "book_root", "");
  auto kind = scrivel_command_kind(body);
  json::object service;
  if (kind == "cancel")
    service = co_await submit_cancel_control(daemon, session_id, book_root, body);
  else if (kind == "approve_tool" || kind == "reject_tool")
    service = co_await submit_tool_approval_control(daemon, group, session_id, book_root, body);
  else
    service = co_await start_runtime_service(daemon, group, session_id, book_root, body);
  auto record = co_await scrivel_session_record(daemon, session_id, book_root);

  auto out = record_head("scrivel-turn-accepted");
  out["accepted"] = true;
  out["session_id"] = session_id;
  out["command_id"] = scrivel_command_id(body);
  out["book_root"] = book_root;
  out["queue"] = std::move(queue);
  out["service"] = std::move(service);
  out["session"] = record ? std::move(*record) : json::object{};
  co_return out;
}

platform::Task<void> submit_turn(Daemon& daemon, internal::httpx::Request& request,
                                 internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto body = co_await read_json_body(request, "Invalid JSON body for Scrivel turn");
  auto validation = validate_command_body(session_id, body);
  require_valid_body(validation, "Invalid Scrivel turn");
  auto answer =
      co_await submit_turn_response(daemon, daemon.group(), std::move(session_id), body.as_object());
  co_await write_accepted_json(writer, std::move(answer));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
