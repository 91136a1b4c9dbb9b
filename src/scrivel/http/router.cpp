#include "scrivel/http/router.hpp"

#include <cerrno>
#include <optional>

#include "internal/httpx/file_server.hpp"
#include "internal/httpx/json_error.hpp"
#include "internal/httpx/router.hpp"
#include "platform/error.hpp"
#include "platform/failure_is.hpp"
#include "platform/http/common.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/book_folder.hpp"
#include "scrivel/packages/capabilities.hpp"
#include "scrivel/packages/result.hpp"
#include "scrivel/proofs/eval_report.hpp"
#include "scrivel/read_model/event_stream.hpp"
#include "scrivel/runtime/control.hpp"
#include "scrivel/runtime/events.hpp"
#include "scrivel/runtime/loop.hpp"
#include "scrivel/runtime/service.hpp"
#include "scrivel/runtime/turn_submit.hpp"
#include "scrivel/session/lifecycle.hpp"
#include "scrivel/session/listing.hpp"
#include "scrivel/session/record.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the request and
// the writer the server owns while it awaits its handler, and the daemon, which outlives its server (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;
using internal::httpx::Method;
using internal::httpx::Request;
using internal::httpx::ResponseWriter;

HttpError json_error(std::int32_t status, std::string reason, const json::value& body) {
  return HttpError(status, std::move(reason), json::write(body));
}

std::vector<std::string_view> request_segments(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  std::vector<std::string_view> segments;
  std::size_t from = 0;
  for (;;) {
    auto slash = path.find('/', from);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(from));
      return segments;
    }
    segments.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
}

json::value tarnwick_health_json(std::int32_t port) {
  json::object health;
  health["ok"] = true;
  health["status"] = "ready";
  health["service"] = "tarnwick";
  health["version"] = internal::buildinfo::version().to_json();
  health["port"] = port;
  return health;
}

namespace {

json::value unknown_endpoint_body(std::string_view method, std::string_view path) {
  json::object metadata;
  metadata["method"] = method;
  metadata["path"] = path;
  json::object error;
  error["code"] = -1;
  error["message"] = "Unknown endpoint: " + std::string(path);
  error["metadata"] = std::move(metadata);
  json::object body;
  body["error"] = std::move(error);
  return body;
}

HttpError static_not_found(std::string_view relative) {
  return json_error(404, "NotFound", unknown_endpoint_body("GET", relative));
}

HttpError unknown_endpoint(const Request& request) {
  return json_error(404, "NotFound",
                    unknown_endpoint_body(internal::httpx::to_string(request.method), request.path));
}

// The index page's missing-file answer (sent as every error answer, with Content-Type application/json).
platform::Task<void> index_not_found(Request&, ResponseWriter&) {
  throw HttpError(404, "NotFound", "<h1>404 Not Found</h1>");
  co_return;
}

// The answer for a static file the file server found not there, naming it as it was asked for.
platform::Task<void> static_not_there(std::string relative) {
  throw static_not_found(relative);
  co_return;
}

// Whether `path` names something other than a folder. A name the system cannot look up is no file either:
// a component over the system's length (ENAMETOOLONG), a file where a folder on the way should be (ENOTDIR),
// a loop of links (ELOOP), all answered as any name the root does not have, not as a failure of the daemon
// that names its folder.
platform::Task<bool> names_a_file(std::string path) {
  std::optional<bool> present;
  std::optional<trelmont::fsx::FileKind> kind;
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        present = co_await trelmont::fsx::exists(path);
        if (*present) kind = co_await trelmont::fsx::kind(path);
      })) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::OsError& e) {
      // Caught by hand for the look-up failures alone; any other goes on as it is.
      if (e.code() != ENAMETOOLONG && e.code() != ENOTDIR && e.code() != ELOOP && e.code() != ENOENT) throw;
      co_return false;
    }
  }
  co_return *present && *kind != trelmont::fsx::FileKind::Directory;
}

// A component of the path below the root that begins with "." (".git", ".env", ...).
bool has_dot_component(std::string_view below) {
  std::size_t from = 0;
  while (from <= below.size()) {
    auto slash = below.find('/', from);
    auto part = below.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (part.starts_with('.')) return true;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return false;
}

}  // namespace

platform::Task<void> write_json_answer(ResponseWriter& writer, std::string text) {
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  co_await writer.write(text);
}

platform::Task<void> write_json_answer(ResponseWriter& writer, std::vector<std::string> pieces) {
  // Framed as one string would be: a length when it is short, chunked otherwise.
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  for (auto& piece : pieces) {
    co_await writer.write(piece);
    std::string().swap(piece);
  }
}

platform::Task<void> write_accepted_json(ResponseWriter& writer, json::value answer) {
  writer.header.set("Content-Type", "application/json");
  writer.write_header(202, "Accepted");
  co_await writer.write(json::write_pretty(answer));
}

namespace {

platform::Task<void> health(Daemon& daemon, ResponseWriter& writer) {
  co_await write_json_answer(writer, json::write(tarnwick_health_json(daemon.port)));
}

platform::Task<void> index_page(Daemon& daemon, Request& request, ResponseWriter& writer) {
  internal::httpx::FileServer files(daemon.static_root, logger());
  Request index{request.body, Method::Get, "/", {}, request.headers};
  co_await files.with_fallback(index_not_found)(index, writer);
}

platform::Task<void> shutdown(Daemon& daemon, ResponseWriter& writer) {
  co_await write_json_answer(writer, "{}");
  co_await writer.flush();
  co_await writer.close();
  if (auto* group = daemon.group()) group->cancel();
}

platform::Task<void> write_error(ResponseWriter& writer, const HttpError& error) {
  writer.header.set("Content-Type", "application/json");
  writer.write_header(error.status(), error.reason());
  co_await writer.write(error.body());
}

std::string segments_text(const std::vector<std::string_view>& segments) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ", ";
    json::write_string(out, segments[i]);
  }
  out += "]";
  return out;
}

// The coding-session, task and login routes whose handlers are not part of this daemon yet: they answer
// the unknown-endpoint error until their handlers are registered here.
bool planned_get(const std::vector<std::string_view>& s) {
  auto n = s.size();
  if (n == 3 && s[1] == "v1") return s[2] == "models" || s[2] == "events" || s[2] == "tasks";
  if (n >= 4 && s[1] == "v1" && s[2] == "task") return n == 4 || n == 5 || n >= 6;
  if (n == 4 && s[1] == "v1" && s[2] == "auth") return s[3] == "status";
  if (n >= 4 && s[1] == "v1" && s[2] == "code") {
    if (n == 4) return s[3] == "capabilities" || s[3] == "sessions";
    if (s[3] != "sessions") return false;
    if (n == 5) return true;
    if (n == 6)
      return s[5] == "stream" || s[5] == "eval-report" || s[5] == "runtime-claim" ||
             s[5] == "runtime-control" || s[5] == "runtime-events" || s[5] == "runtime-service";
  }
  return false;
}

std::vector<std::string> task_rest(const std::vector<std::string_view>& s) {
  return {s.begin() + 4, s.end()};
}

// The agent-task routes; false when the request is none of them.
platform::Task<bool> dispatch_task(Daemon& daemon, Request& request, ResponseWriter& writer,
                                   const std::vector<std::string_view>& s) {
  auto n = s.size();
  if (n < 3 || s[1] != "v1") co_return false;
  const auto method = request.method;
  if (method == Method::Get && n == 3) {
    if (s[2] == "tasks") {
      co_await daemon.list_tasks(writer);
      co_return true;
    }
    if (s[2] == "events") {
      co_await daemon.get_events(writer);
      co_return true;
    }
    if (s[2] == "models") {
      co_await daemon.list_models(writer);
      co_return true;
    }
    co_return false;
  }
  if (s[2] == "auth" && n == 4 && method == Method::Get && s[3] == "status") {
    co_await daemon.get_auth_status(writer);
    co_return true;
  }
  if (s[2] == "auth" && n == 5 && method == Method::Post) {
    // POST /v1/auth/<provider>/<step>
    struct AuthRoute {
      std::string_view provider;
      std::string_view step;
      platform::Task<void> (Daemon::*answer)(ResponseWriter&);
    };
    static constexpr AuthRoute auth_routes[] = {
        {"codex", "start", &Daemon::start_codex_auth},
        {"codex", "logout", &Daemon::logout_codex},
        {"copilot", "start", &Daemon::start_copilot_auth},
        {"copilot", "logout", &Daemon::logout_copilot},
    };
    for (const auto& route : auth_routes) {
      if (s[3] == route.provider && s[4] == route.step) {
        co_await (daemon.*route.answer)(writer);
        co_return true;
      }
    }
  }
  if (s[2] != "task") co_return false;
  if (method == Method::Post && n == 3) {
    co_await daemon.create_task(request, writer);
    co_return true;
  }
  if (n < 4) co_return false;
  std::string id(s[3]);
  if (method == Method::Get) {
    if (n == 4) {
      co_await daemon.get_task(std::move(id), writer);
      co_return true;
    }
    if (n == 5 && s[4] == "events") {
      co_await daemon.get_task_events(std::move(id), writer);
      co_return true;
    }
  }
  if (method == Method::Post && n == 4 && s[3] == "register") {
    co_await daemon.register_task(request, writer);
    co_return true;
  }
  if (method == Method::Options) co_return false;
  co_await daemon.forward_to_task(request, writer, std::move(id), task_rest(s));
  co_return true;
}

// The <action> of a /v1/code/sessions/<id>/<action> path; empty for any other path.
std::string_view session_action(const std::vector<std::string_view>& s) {
  if (s.size() == 6 && s[1] == "v1" && s[2] == "code" && s[3] == "sessions") return s[5];
  return {};
}

platform::Task<void> dispatch(Daemon& daemon, Request& request, ResponseWriter& writer,
                              const std::vector<std::string_view>& s) {
  auto n = s.size();
  if (n == 0 || !s[0].empty()) throw unknown_endpoint(request);
  if (co_await dispatch_task(daemon, request, writer, s)) co_return;
  auto action = session_action(s);
  if (request.method == Method::Get) {
    if (n == 2 && s[1].empty()) co_return co_await index_page(daemon, request, writer);
    if (n == 3 && s[1] == "v1" && s[2] == "health") co_return co_await health(daemon, writer);
    if (action == "runtime-claim")
      co_return co_await daemon.runtime_claim_state(request, writer, std::string(s[4]));
    if (action == "eval-report")
      co_return co_await scrivel_eval_report(daemon, request, writer, std::string(s[4]));
    if (action == "runtime-control")
      co_return co_await scrivel_runtime_control(request, writer, std::string(s[4]));
    if (action == "runtime-service")
      co_return co_await runtime_service_state(request, writer, std::string(s[4]));
    if (action == "stream") co_return co_await scrivel_stream(daemon, request, writer, std::string(s[4]));
    if (action == "runtime-events")
      co_return co_await runtime_events_state(daemon, request, writer, std::string(s[4]));
    if (n == 4 && s[1] == "v1" && s[2] == "code" && s[3] == "capabilities")
      co_return co_await scrivel_capabilities(writer);
    if (n == 4 && s[1] == "v1" && s[2] == "code" && s[3] == "sessions")
      co_return co_await scrivel_list_sessions(daemon, request, writer);
    if (n == 5 && s[1] == "v1" && s[2] == "code" && s[3] == "sessions")
      co_return co_await scrivel_get_session(daemon, request, writer, std::string(s[4]));
    if (planned_get(s)) throw unknown_endpoint(request);
    std::string relative;
    for (std::size_t i = 1; i < n; ++i) {
      if (i > 1) relative += '/';
      relative += s[i];
    }
    co_return co_await serve_static_file(request, writer, daemon.static_root, std::move(relative));
  }
  if (request.method == Method::Post) {
    if (action == "runtime-claim")
      co_return co_await daemon.scrivel_runtime_claim(request, writer, std::string(s[4]));
    if (action == "runtime-turn")
      co_return co_await daemon.scrivel_runtime_turn(request, writer, std::string(s[4]));
    if (action == "runtime-service")
      co_return co_await scrivel_runtime_service(daemon, request, writer, std::string(s[4]));
    if (action == "runtime-loop")
      co_return co_await scrivel_runtime_loop(daemon, request, writer, std::string(s[4]));
    if (action == "runtime-events")
      co_return co_await scrivel_runtime_events(daemon, request, writer, std::string(s[4]));
    if (action == "commands") co_return co_await accept_command(daemon, request, writer, std::string(s[4]));
    if (action == "turns") co_return co_await submit_turn(daemon, request, writer, std::string(s[4]));
    if (action == "lifecycle") co_return co_await manage_session(daemon, request, writer, std::string(s[4]));
    if (action == "package-result")
      co_return co_await scrivel_package_result(daemon, request, writer, std::string(s[4]));
    if (action == "tool-exec") co_return co_await daemon.tool_execute(std::string(s[4]), request, writer);
    if (n == 3 && s[1] == "v1" && s[2] == "shutdown") co_return co_await shutdown(daemon, writer);
  }
  throw unknown_endpoint(request);
}

}  // namespace

platform::Task<void> serve_static_file(Request& request, ResponseWriter& writer, std::string static_root,
                                       std::string relative) {
  auto root = trelmont::pathx::normalize(static_root);
  auto joined = trelmont::pathx::join(static_root, relative);
  bool inside = root == "/"
                    ? joined.starts_with('/')
                    : joined.size() > root.size() && joined.starts_with(root) && joined[root.size()] == '/';
  if (!inside) throw static_not_found(relative);
  std::string_view below(joined);
  below.remove_prefix(root == "/" ? 1 : root.size() + 1);
  // Only a missing name or a folder is turned away here; any other file (a FIFO or a device too) is for the
  // file server to open beneath the root and serve, or refuse with a page saying why.
  if (has_dot_component(below) || !co_await names_a_file(joined)) throw static_not_found(relative);
  co_await logger().info("Serving static file: " + joined);
  internal::httpx::FileServer files(static_root, logger());
  std::string target = "/" + std::string(below);
  Request file{request.body, Method::Get, target, {}, request.headers};
  co_await files.with_fallback([relative](Request&, ResponseWriter&) { return static_not_there(relative); })(
      file, writer);
}

platform::Task<void> route(Daemon& daemon, Request& request, ResponseWriter& writer) {
  co_await logger().info("Received request: " + internal::httpx::request_line_for_log(request));
  auto segments = request_segments(request.path);
  co_await logger().info("Handling request paths: " + segments_text(segments));
  std::optional<HttpError> refused;
  // Caught by hand: the failures are told apart by their types.
  std::exception_ptr failure;
  try {
    co_await dispatch(daemon, request, writer, segments);
  } catch (const HttpError& e) {
    refused = e;
  } catch (const BookFolderRefused& e) {
    // A book folder that is not used (a link, another user's) was named in the log once already.
    refused = json_error(409, "Conflict",
                         json::object{{"error", json::object{{"code", -1}, {"message", e.text()}}}});
  } catch (const internal::httpx::JsonError&) {
    throw;  // the server's own answers (a body too large, ...) are written by the server
  } catch (const platform::http::BodyTooLarge&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (platform::failure_is<platform::http::MalformedBody>(failure)) {
    // A body whose framing broke or whose client ended it early is the client's: the server answers it
    // 400 and closes; here it is only a debug line, never a failure of the daemon.
    co_await logger().debug("Request body refused: " + internal::httpx::request_line_for_log(request) + ": " +
                            platform::error_text(failure));
    std::rethrow_exception(failure);
  }
  if (failure) {
    // A failure that is no HTTP answer (a journal that does not replay, a refused append) is answered 500
    // with its text and logged, instead of the connection closing with no answer. Once the answer has
    // begun, only the log is left, and the connection ends.
    if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
    auto text = platform::error_text(failure);
    co_await logger().error("Request failed: " + std::string(internal::httpx::to_string(request.method)) +
                            " " + std::string(request.path) + ": " + text);
    if (writer.header_written()) std::rethrow_exception(failure);
    refused = json_error(500, "Internal Server Error",
                         json::object{{"error", json::object{{"code", -1}, {"message", text}}}});
  }
  if (refused) co_await write_error(writer, *refused);
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
