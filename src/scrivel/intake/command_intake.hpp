#pragma once
// The front door of a coding session: POST /v1/code/sessions/<id>/commands validates a native command,
// binds the session to the body's book root, checks the command's model against the catalogue, journals
// the command record and its queued event, rewrites session.json and answers 202 at once. Nothing runs
// here: a runtime claims the command from the journal later.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/tools/events.hpp"

namespace scrivel {

class Daemon;

// The text when it is non-empty and has no blank at either end.
std::optional<std::string> runtime_model_selector(std::string_view text);
// The command kind: the string member "command", else "prompt".
std::string scrivel_command_kind(const platform::json::value& command);
// "steer" and "cancel" as they are, "prompt" for every other kind.
std::string command_control(std::string_view kind);
// Prompts, packages and steers that name no model of their own take the session's.
bool command_inherits_session_model(const platform::json::value& command);
platform::json::object command_with_session_model(const platform::json::object& command,
                                                  std::string_view session_model);
// The boolean web_search of the command, else of its payload, else false.
bool command_web_search(const platform::json::value& command);
// A book root that is not absolute would put the store under the daemon's working directory.
bool book_root_is_absolute(std::string_view book_root);

// The compact error body {"error": {"code": -1, "message": ..., "metadata": ...}} (metadata only when
// given) as the HttpError of that status.
[[noreturn]] void scrivel_refuse(std::int32_t status, std::string reason, std::string_view message,
                                 const platform::json::object* metadata = nullptr);

// Queues a validated body under the session's mutex and returns the queue response; raises HttpError 400
// (relative book root, no model selector, unknown model) and 409 (another book root), and journal errors.
// The same command id queued again is not journalled, counted or announced a second time.
platform::Task<platform::json::object> queue_command_response(Daemon& daemon, std::string session_id,
                                                              platform::json::object body,
                                                              std::string queue_source);
// The handler of POST /v1/code/sessions/<id>/commands.
platform::Task<void> accept_command(Daemon& daemon, internal::httpx::Request& request,
                                    internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
