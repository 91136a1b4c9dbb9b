#pragma once
// The records of the daemon's task API: the creation request and answer, the daemon's change notices and
// their server-sent-event form, the model list, and the texts of the daemon's task errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/httpx/event_stream.hpp"
#include "model/model.hpp"
#include "platform/json/value.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/tasks/task.hpp"
#include "transport/message.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace scrivel {

// The body of POST /v1/task; a member holding null counts as absent.
struct CreateTaskRequest {
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<transport::ChatCompletionMessageParam> message;
  std::optional<std::string> cwd;
  std::optional<bool> web_search;

  // Raises platform::json::DecodeError: "Expected JSON object for CreateTaskRequest"; then, in the order
  // name, model, message, cwd, web_search, the first member of the wrong kind (tagged with its key).
  static CreateTaskRequest from_json(const platform::json::value& v);
};

// {"task": <running task>} and "message" after it when the first message was posted.
struct CreateTaskResponse {
  std::shared_ptr<Running> task;
  std::optional<scrivel::CreateMessageResponse> message;

  platform::json::value to_json() const;
};

// A change notice of the daemon's event log.
struct TaskChanged {
  trelmont::uuid::Uuid id;
};
struct AuthStatusChanged {
  std::string provider;
  bool authenticated = false;
};
struct LoginCompleted {
  std::string provider;
};
struct LoginFailed {
  std::string provider;
  std::string message;
};
using Event = std::variant<TaskChanged, AuthStatusChanged, LoginCompleted, LoginFailed>;

// The event name of a notice: "daemon.task.changed", "auth.status.changed", "auth.login.completed",
// "auth.login.failed".
std::string_view event_name(const Event& event);
// The server-sent event of a notice other than TaskChanged (whose data is the task's current record).
internal::httpx::Event login_event(const Event& event);
// "daemon.task.changed" with {"task": <task>}.
internal::httpx::Event task_changed_event(const Task& task);
// "daemon.tasks.synchronized" with {"tasks": [...]}.
internal::httpx::Event tasks_synchronized_event(const std::vector<Task>& tasks);

// What reaches a waiting spawn: the child's registration, or the child's exit before it.
struct TaskExited {
  std::int32_t status = 0;
};
using Registration = std::variant<scrivel::RegisterRequest, TaskExited>;

// A Codex sign-in waiting for its browser callback: its state and the PKCE verifier and challenge.
struct PendingCodexAuth {
  std::string state;
  std::string verifier;
  std::string challenge;
};

// The arguments of one spawn of a child task server.
struct SpawnTask {
  std::optional<std::string> name;
  std::optional<model::Model> model;
  bool web_search = false;
  std::optional<trelmont::uuid::Uuid> resume;
  std::string cwd;
  // The lock the caller holds for the directory, and its key in the lock map: the running task is recorded
  // in it, and the lock leaves the map when the child exits.
  std::shared_ptr<TaskLock> lock;
  std::string lock_key;
  TaskEvents events;
};

// The child's argument list: server, --model, --name, --port 0, the registration options, --resume,
// --web-search.
std::vector<std::string> task_server_args(const SpawnTask& spawn, const std::string& register_id,
                                          std::int32_t daemon_port);

// {"models": [{"name", "default"}...], "default_model", "ready"}: the default first, then each further
// distinct selector in list order.
platform::json::value model_listing_json(const std::optional<model::Model>& default_model,
                                         const std::vector<model::Model>& models);

// The sign-in callback's pages; every inserted text is HTML-escaped.
std::string login_failed_page(std::string_view message);
std::string login_success_page(std::string_view provider, const std::optional<std::string>& email);
// {"authenticated"} then "email" and "plan" when known.
struct ProviderAuthStatus {
  bool authenticated = false;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  platform::json::value to_json() const;
};

// {"error": {"code": -1, "message"}} with "metadata" when given, as an HttpError.
HttpError task_error(std::int32_t status, std::string reason, const std::string& message,
                     std::optional<platform::json::object> metadata = std::nullopt);
// The error's text as a JSON string body, the form of the registration endpoint's refusals.
HttpError text_error(std::int32_t status, std::string reason, const std::string& message);

// b"<bytes>": printable ASCII but '"' and '\\' as themselves, every other byte as \xNN.
std::string byte_literal(std::string_view bytes);
// The bytes written the same way without the b"..." frame.
std::string escaped_bytes(std::string_view bytes);
// A list of texts as ["a", "b"] with each text quoted and escaped.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace scrivel
