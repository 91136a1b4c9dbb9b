// The gateway's HTTP router and its HTTP handlers: index, health, shutdown, event stream, operator UI
// files and channel webhooks.

#include <boost/json.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "internal/buildinfo/version.hpp"
#include "internal/git/git.hpp"
#include "internal/httpx/bounded_body.hpp"
#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/file_server.hpp"
#include "internal/httpx/html.hpp"
#include "internal/httpx/json_error.hpp"
#include "internal/httpx/method.hpp"
#include "internal/httpx/reason.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/http/common.hpp"
#include "platform/http/query.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: owned by the log's follow
// call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace gateway::server {

namespace {

HttpError not_found(std::string_view path) {
  return http_error(404, "NotFound", "not_found", "Endpoint not found: " + std::string(path));
}

using internal::httpx::html_escape;

}  // namespace

std::vector<std::string_view> split_path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<std::string> path_id_between(std::string_view path, std::string_view prefix,
                                           std::string_view suffix) {
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size())
    return std::nullopt;
  auto id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

protocol::Json index_document() {
  static const char* const endpoints[] = {
      "GET /health - Health check",
      "GET /v1/events - SSE event stream",
      "GET /v1/runs - List agent runs",
      "GET /ui - Serve Fenwold operator UI bundle",
      "GET /v1/runs/{id} - Get agent run status",
      "GET /v1/jobs - List job definitions",
      "GET /v1/jobs/{id} - Get job definition",
      "POST /v1/jobs - Create job definition",
      "POST /v1/jobs/{id}/update - Update job definition",
      "POST /v1/jobs/{id}/run - Trigger a job run",
      "POST /v1/jobs/{id}/cancel - Cancel the active job run",
      "POST /v1/jobs/{id}/force-cancel - Force-cancel the active job run",
      "GET /v1/acp/targets - List ACP targets",
      "GET /v1/acp/sessions - List ACP sessions",
      "GET /v1/acp/runs - List ACP runs",
      "GET /v1/acp/runs/{id} - Get ACP run",
      "GET /v1/acp/ui - Get ACP UI snapshot",
      "GET /v1/acp/events - Get ACP UI timeline",
      "POST /v1/acp/runs/{id}/cancel - Cancel ACP run",
      "POST /v1/acp/sessions/{id}/detach - Detach ACP session",
      "POST /v1/acp/sessions/{id}/run - Start an ACP-backed run",
      "GET /v1/jobs/runs - List job runs",
      "GET /v1/jobs/runs/{id} - Get job run status",
      "POST /v1/jobs/ask - Ask over job artifacts",
      "GET /v1/channels - List channels",
      "GET /v1/channels/{id} - Get channel info",
      "POST /v1/channels/{id}/configure - Configure channel accounts",
      "POST /v1/channels/{id}/start - Start a channel account",
      "POST /v1/channels/{id}/stop - Stop a channel account",
      "POST /v1/agent - Submit agent task",
      "POST /v1/rpc - RPC endpoint",
      "POST /v1/shutdown - Graceful shutdown",
  };
  boost::json::array list;
  for (const char* e : endpoints) list.emplace_back(e);
  boost::json::object o;
  o.emplace("name", "Tarnwick Gateway");
  o.emplace("version", internal::buildinfo::version().to_string());
  o.emplace("protocol_version", 1);
  o.emplace("operator_ui", "/ui");
  o.emplace("endpoints", std::move(list));
  return o;
}

std::string gateway_operator_ui_build_dir(const std::string& base) { return base + "/ui/fenwold-job"; }
std::string gateway_operator_ui_dist_root(const std::string& base) {
  return gateway_operator_ui_build_dir(base) + "/dist";
}

std::string_view operator_ui_content_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".html", "text/html"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
  };
  for (const auto& [ending, type] : table)
    if (path.ends_with(ending)) return type;
  return "application/octet-stream";
}

std::string ui_not_built_html() {
  // The page needs no token: it names no folder of the machine (the log does), only the bundle's place
  // below the gateway's working folder or repository.
  const std::string build = gateway_operator_ui_build_dir(".");
  const std::string dist = gateway_operator_ui_dist_root(".");
  std::string out = "<!doctype html>\n";
  out += "<html><head><meta charset=\"utf-8\" /><title>Tarnwick UI Not Built</title><style>";
  out +=
      "body { font-family: serif; padding: 2rem; line-height: 1.5; background: #faf6ee; color: #2c2418; "
      "}code, "
      "pre { background: rgba(0,0,0,0.05); padding: 0.15rem 0.35rem; border-radius: 6px; }pre { padding: "
      "1rem; "
      "overflow: auto; }";
  out +=
      "</style></head><body><h1>Operator UI bundle not found</h1><p>The gateway looked for a built Fenwold "
      "UI "
      "bundle under <code>";
  out += html_escape(dist.substr(2));
  out +=
      "</code> of its working folder or repository (the gateway's log names the folder).</p><p>Build it "
      "first, in <code>";
  out += html_escape(build.substr(2));
  out += "</code>:</p><pre>npm install\nnpm run build</pre>";
  out += "<p>Then open <code>/ui</code> again.</p></body></html>";
  return out;
}

platform::Task<void> Gateway::handle_request(Request& request, ResponseWriter& writer) {
  std::optional<HttpError> error;
  std::optional<std::string> busy, framing;
  std::exception_ptr failed;
  try {
    co_await logger_.info_batched("Received request: " + internal::httpx::request_line_for_log(request));
    // Routes match on the path alone: a query the route does not read changes nothing. The webhooks, which
    // hand the query to their channel, get the whole target back.
    const std::string_view target = request.path;
    request.path = target.substr(0, target.find('?'));
    const auto segments = split_path_segments(request.path);
    const bool api = segments.size() >= 3 && segments[0].empty() && segments[1] == "v1";
    if (api) {
      auto header = request.header("Authorization");
      if (!header || !header->starts_with("Bearer "))
        throw http_error(401, "Unauthorized", "unauthorized", "Auth token required");
      if (!platform::digest::equal_constant_time(header->substr(7), auth_token_))
        throw http_error(401, "Unauthorized", "unauthorized", "Invalid auth token");
      writer.trust_connection();
    }
    const bool rooted = !segments.empty() && segments[0].empty();
    if (rooted && co_await dispatch_route(request, writer, target, segments)) co_return;
    throw not_found(request.path);
  } catch (const HttpError& e) {
    if (writer.header_written()) throw;
    error = e;
  } catch (const trelmont::fsx::LockBusy& e) {
    // Another process holds a store's lock: the client is told so (and may retry) instead of losing the
    // connection, and the gateway's log says which request met it.
    if (writer.header_written()) throw;
    busy = platform::error_text(e);
  } catch (const internal::httpx::JsonError&) {
    throw;  // the HTTP server's own answers
  } catch (const platform::http::BodyTooLarge&) {
    throw;
  } catch (const platform::http::MalformedBody& e) {
    // A body whose framing is broken (a chunk size that is no number) is the client's fault, answered 400
    // like a body too large and not logged as the gateway's failure; nothing after it can be read, so the
    // connection closes (the HTTP server says so in the answer).
    if (writer.header_written()) throw;
    error = http_error(400, "BadRequest", "invalid_request_body",
                       "Invalid request body: " + platform::error_text(e));
    framing = platform::error_text(e);
  } catch (...) {
    // Any other failure of a handler (a full disk, a store that cannot be written) is answered with its
    // cause and logged, instead of the connection closing without a word. A cancel (the gateway stopping)
    // and a failure after the status line was sent go on to the server.
    if (writer.header_written() || platform::is_cancellation(std::current_exception())) throw;
    failed = std::current_exception();
  }
  if (failed) {
    const FailureAnswer answer = failure_answer(failed);
    co_await logger_.error("Request failed: " + std::string(internal::httpx::to_string(request.method)) +
                               " " + std::string(request.path.substr(0, request.path.find('?'))),
                           {{"status", answer.status}, {"error", platform::error_text(failed)}});
    error = http_error(answer.status, answer.reason, answer.code, answer.message);
  }
  if (framing)
    co_await logger_.debug("Request body refused: " + internal::httpx::request_line_for_log(request) + ": " +
                           *framing);
  if (busy) {
    co_await logger_.error("Request failed, a store is locked by another process: " +
                               std::string(internal::httpx::to_string(request.method)) + " " +
                               std::string(request.path.substr(0, request.path.find('?'))),
                           {{"error", *busy}});
    error = http_error(503, "Service Unavailable", "store_busy", *busy);
  }
  writer.header.set("Content-Type", "application/json");
  writer.write_header(error->status(), error->reason());
  co_await writer.write(error->body());
}

platform::Task<void> Gateway::handle_index(ResponseWriter& writer) {
  co_await write_json_ok(writer, index_document());
}

protocol::HealthPayload RpcHttp::health_payload() const {
  protocol::HealthPayload h;
  h.status = "ok";
  h.uptime_ms = gateway_.started_at_ms() == 0
                    ? 0
                    : wrapping_age(protocol::low32(gateway_.now_ms()), gateway_.started_at_ms());
  h.active_sessions = static_cast<std::int32_t>(gateway_.sessions().count());
  h.pending_requests = gateway_.pending_requests();
  return h;
}

platform::Task<void> Gateway::handle_health(ResponseWriter& writer) {
  // The payload's JSON form written as text directly (members in its form's order), without building a
  // JSON value for the answer polled most often.
  const protocol::HealthPayload h = rpc_http().health_payload();
  std::string body = "{\"status\":";
  body.reserve(96);
  platform::json::write_string(body, h.status);
  body.append(",\"uptime_ms\":").append(std::to_string(h.uptime_ms));
  body.append(",\"active_sessions\":").append(std::to_string(h.active_sessions));
  body.append(",\"pending_requests\":").append(std::to_string(h.pending_requests)).append("}");
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  co_await writer.write(body);
}

platform::Task<void> Gateway::handle_shutdown_request(ResponseWriter& writer) {
  boost::json::object body;
  body.emplace("shutting_down", true);
  co_await write_json_ok(writer, body);
  co_await writer.flush();
  co_await writer.close();
  request_shutdown();
}

platform::Task<void> Gateway::handle_events_stream(Request& request, ResponseWriter& writer) {
  // Each agent event's id names the log's start and the event's position in it. A client that lost the
  // stream asks again with the last id it received (Last-Event-ID) and goes on after that event, with the
  // entries the log still holds; an id of another start (the gateway before a restart) or past the log's end
  // gets what the log holds from its oldest entry; without one the stream starts at the log's end.
  const std::uint64_t from = agent_events_.resume_position(internal::httpx::last_event_id(request));
  internal::httpx::EventStreamWriter stream(writer);
  stream.write_header(200);
  co_await stream.write_event(std::nullopt, "connected", "Gateway event stream connected");
  // Each event's text is made once for all the streams that follow the log, and written from there.
  co_await agent_events_.follow_texts_from(
      from,
      [&stream, &log = agent_events_](const std::string& data,
                                      std::uint64_t position) -> platform::Task<void> {
        const auto id = log.id_of(position);
        co_await stream.write_event(std::string_view(id), "agent_event", std::string_view(data));
      });
}

platform::Task<void> Gateway::handle_operator_ui(std::vector<std::string> parts, ResponseWriter& writer) {
  // The bundle under the working directory, else under the repository holding the process's directory; with
  // neither, the paths under the working directory.
  std::string base = cwd_;
  bool here = false;
  try {
    here = co_await trelmont::fsx::exists_as_file(gateway_operator_ui_dist_root(cwd_) + "/index.html");
  } catch (const std::exception&) {
    here = false;
  }
  if (!here) {
    if (auto repo = co_await internal::git::find_repo_root(trelmont::os::cwd())) base = *repo;
  }
  const auto dist = gateway_operator_ui_dist_root(base);
  const auto build = gateway_operator_ui_build_dir(base);

  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  const std::string relative = parts.empty() || joined.find('.') == std::string::npos ? "index.html" : joined;
  for (auto part : split_path_segments(relative))
    if (part.empty() || part == "..")
      throw http_error(404, "NotFound", "ui_not_found", "Unknown UI asset path");

  // Read as the file servers read a served file, beneath the dist root's descriptor: a link that leads out
  // of it is not there. A refused file or a failure is answered with the page, which names no path: the
  // answer needs no token, so the file's path and the system's reason go to the log alone.
  internal::httpx::ServedFile file = co_await internal::httpx::read_served_file(dist, relative);
  using Kind = internal::httpx::ServedFile::Kind;
  if (file.kind == Kind::Found) {
    writer.header.set("Content-Type", operator_ui_content_type(relative));
    writer.write_header(200, "OK");
    co_await writer.write(file.bytes);
    co_return;
  }
  if (file.kind == Kind::Outside) throw http_error(404, "NotFound", "ui_not_found", "Unknown UI asset path");
  if (file.kind == Kind::Missing) {
    if (relative == "index.html") {
      co_await logger_.warn("Operator UI bundle not found under '" + dist + "'; build it in '" + build + "'");
      writer.header.set("Content-Type", "text/html");
      writer.write_header(200, "OK");
      co_await writer.write(ui_not_built_html());
      co_return;
    }
    throw http_error(404, "NotFound", "ui_asset_not_found", "UI asset not found: " + joined);
  }
  co_await internal::httpx::answer_unserved(file, dist + "/" + relative, logger_, writer);
}

namespace {

// A numeric peer address of the loopback interface (IPv4 127/8, also mapped into IPv6, and ::1).
bool is_loopback_address(std::string_view address) {
  if (address.starts_with("::ffff:")) address.remove_prefix(7);
  return address == "::1" || address.starts_with("127.");
}

}  // namespace

platform::Task<std::string> Gateway::read_body(Request& request) {
  std::optional<std::string> body;
  try {
    body = co_await request.body.read_all(static_cast<std::size_t>(kMaxPayload));
  } catch (const platform::http::BodyTooLarge&) {
    body.reset();
  }
  if (body) co_return std::move(*body);
  throw http_error(413, "PayloadTooLarge", "payload_too_large",
                   "Request body larger than " + std::to_string(kMaxPayload) + " bytes");
}

platform::Task<void> Gateway::handle_webhook(Request& request, std::string channel_segment,
                                             ResponseWriter& writer) {
  if (auto q = channel_segment.find('?'); q != std::string::npos) channel_segment.resize(q);
  const auto path = "/webhook/" + channel_segment;
  if (!extension_registry_.has_path(path))
    throw http_error(404, "NotFound", "webhook_not_found",
                     "No webhook registered for channel: " + channel_segment);
  // A channel with no account configured or running has no one to hand a callback to: it is refused before
  // a byte of its body is read, so callers nobody configured hold no part of the webhook budget.
  if (auto extension = extension_registry_.get_by_path(path)) {
    auto dock = channel_registry().get_dock(extension->id());
    if (dock && !dock->is_configured && dock->account_ids.empty()) {
      writer.header.set("Connection", "close");
      throw http_error(404, "NotFound", "webhook_not_configured",
                       "No account configured for channel: " + channel_segment);
    }
  }
  channel::ExtensionRequest call;
  call.method = std::string(internal::httpx::to_string(request.method));
  if (auto target = platform::split_target(request.path)) {
    call.path = target->path;
    call.query = std::move(target->query);
  } else {
    call.path = std::string(request.path);
  }
  for (const auto& [name, value] : request.headers) call.headers.emplace_back(name, value);
  // What the channel can refuse from the request line and header (a callback's signature and freshness)
  // is refused before a byte of the body is read.
  std::optional<channel::ExtensionResponse> reply = extension_registry_.check_before_body(path, call);
  if (reply) writer.header.set("Connection", "close");  // the body stays unread
  if (!reply) {
    // Webhooks are open to anyone who can connect: their bodies share one byte budget and are read within
    // the header's time bound. A refused read leaves the body unread, so its connection closes.
    // No one route, and no one remote peer address, holds more than its share of it. Loopback peers are
    // not told apart: a local proxy brings every caller from the same address.
    static const internal::httpx::BodyBudget webhook_bodies(kWebhookBodyBudgetBytes, kWebhookBodyShareBytes);
    std::vector<std::string> shares{"route " + path};
    if (!request.peer_address.empty() && !is_loopback_address(request.peer_address))
      shares.push_back("peer " + std::string(request.peer_address));
    internal::httpx::BodyBudget::Lease lease(webhook_bodies, std::move(shares));
    auto body =
        co_await internal::httpx::read_bounded_body(request, static_cast<std::size_t>(kMaxPayload), lease,
                                                    internal::httpx::ServerOptions{}.header_timeout_ms);
    if (body.refusal != internal::httpx::BodyRefusal::None) writer.header.set("Connection", "close");
    switch (body.refusal) {
      case internal::httpx::BodyRefusal::None:
        break;
      case internal::httpx::BodyRefusal::TooLarge:
        throw http_error(413, "PayloadTooLarge", "payload_too_large",
                         "Request body larger than " + std::to_string(kMaxPayload) + " bytes");
      case internal::httpx::BodyRefusal::Busy:
        throw http_error(503, "Service Unavailable", "webhook_busy",
                         "Too many webhook bodies being received; retry later");
      case internal::httpx::BodyRefusal::TimedOut:
        throw http_error(408, "Request Timeout", "request_timeout", "Request body not received in time");
    }
    call.body = std::move(body.bytes);
    std::string failure;
    if (auto raised =
            co_await platform::failure_of(extension_registry_.handle_webhook(path, std::move(call)), reply))
      failure = platform::error_text(raised);
    if (!reply) {
      co_await logger_.error("Webhook " + path + " failed: " + failure);
      throw http_error(500, "Internal Server Error", "webhook_error", "Webhook handler failed");
    }
  }
  writer.header.set("Content-Type", "application/json");
  for (const auto& [name, value] : reply->headers) writer.header.set(name, value);
  writer.write_header(reply->status, internal::httpx::reason(reply->status));
  co_await writer.write(reply->body);
  co_await writer.flush();
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
