#include "internal/httpx/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "internal/httpx/json_error.hpp"
#include "internal/httpx/reason.hpp"
#include "internal/httpx/router.hpp"
#include "platform/http/peer.hpp"
#include "platform/http/server.hpp"
#include "platform/json/value.hpp"
#include "platform/text/shown.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

namespace phttp = platform::http;
using platform::Task;

// ---- Params, Request ----

void Params::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : entries_) {
    if (n == name) {
      v = std::string(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> Params::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::string request_line_for_log(Method method, std::string_view target) {
  std::string line = std::string(to_string(method)) + " ";
  target = target.substr(0, target.find('#'));
  const std::size_t q = target.find('?');
  line += target.substr(0, q);
  if (q == std::string_view::npos) return line;
  std::string_view query = target.substr(q + 1);
  char separator = '?';
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.empty()) continue;
    line += separator;
    line += pair.substr(0, pair.find('='));
    separator = '&';
  }
  if (separator == '?') line += '?';
  return line;
}

std::string request_line_for_log(const Request& request) {
  return request_line_for_log(request.head ? Method::Head : request.method, request.path);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return phttp::find_header(headers, name);
}

// ---- ResponseWriter ----

void ResponseWriter::write_header(int code, std::optional<std::string_view> phrase) {
  if (header_written_) {
    platform::terminal::say(stdout, "@httpx.ResponseWriter::write_header called multiple times");
    return;
  }
  std::string text = phrase ? std::string(*phrase) : reason(code);
  connection_->write_head(code, text, header.entries());
  header_written_ = true;
}

Task<void> ResponseWriter::write_once(std::string_view bytes) {
  if (!header_written_) write_header(200, "OK");
  co_await connection_->write(bytes);
}

Task<void> ResponseWriter::write_reader(phttp::BodyReader& reader) {
  if (!header_written_) write_header(200, "OK");
  for (;;) {
    std::string piece = co_await reader.read_some(65536);
    if (piece.empty()) break;
    co_await connection_->write(piece);
  }
}

Task<void> ResponseWriter::write_json(const boost::json::value& value) {
  co_await write_once(platform::json::write(value));
}

Task<void> ResponseWriter::flush() {
  // Flushing sends the status line, so an unwritten header goes out as 200 "OK" with the collected headers
  // rather than as the connection's bare default.
  if (!header_written_) write_header(200, "OK");
  co_await connection_->flush();
}

void ResponseWriter::trust_connection() { connection_->trust(); }

Task<void> ResponseWriter::close() {
  if (!header_written_) write_header(200, "OK");
  co_await connection_->end();
}

// ---- Server ----

const phttp::Headers& answer_fields() {
  static const phttp::Headers fields = {{"Content-Security-Policy", "sandbox"},
                                        {"X-Content-Type-Options", "nosniff"}};
  return fields;
}

// The host part of a Host value ("[::1]" keeps its brackets), or nothing when the value is no host[:port].
static std::string_view host_without_port(std::string_view host) {
  auto parts = phttp::split_host(host);
  return parts ? parts->host : std::string_view();
}

static bool is_loopback_ipv4(std::string_view h) {
  // Four decimal parts, each 0-255, the first 127.
  int parts = 0;
  std::size_t i = 0;
  while (i <= h.size()) {
    std::size_t j = h.find('.', i);
    if (j == std::string_view::npos) j = h.size();
    std::string_view part = h.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool is_loopback_host(std::string_view host_header) {
  std::string_view h = host_without_port(host_header);
  if (h.empty()) return false;
  if (phttp::iequals(h, "localhost")) return true;
  if (h == "[::1]" || h == "[0:0:0:0:0:0:0:1]") return true;
  return is_loopback_ipv4(h);
}

namespace {

// "Cut a lingering connection: <why>", with the peer, how long it lingered, how long its client had been
// silent and what it sent after its answer.
Task<void> log_linger_cut(internal::pino::Logger logger, phttp::LingerCut cut, std::int64_t idle_ms,
                          std::int64_t total_ms) {
  platform::json::object fields;
  fields["peer"] = cut.peer_address;
  fields["lingered_ms"] = cut.lingered_ms;
  fields["silent_ms"] = cut.silent_ms;
  fields["dropped_bytes"] = cut.dropped;
  co_await logger.warn("Cut a lingering connection: " + phttp::linger_cut_text(cut, idle_ms, total_ms),
                       std::move(fields));
}

}  // namespace

Server::Server(std::string_view host, int port, bool dual_stack, bool reuse_address)
    : Server(host, port, ServerOptions{dual_stack, reuse_address, {}, {}}) {}

Server::Server(std::string_view host, int port, ServerOptions options) {
  std::string address = std::string(host) + ":" + std::to_string(port);
  // The origin rule needs the port the socket is bound to, known once it is.
  struct Origins {
    int port = 0;
    std::vector<std::string> allowed;
  };
  auto origins = std::make_shared<Origins>(Origins{0, std::move(options.allowed_origins)});
  phttp::ListenOptions listen{options.dual_stack,        options.reuse_address,
                              options.header_timeout_ms, options.idle_timeout_ms,
                              options.max_connections,   options.trusted_share_percent,
                              std::move(options.admit),  answer_fields()};
  listen.request_fields = [origins](const phttp::Headers& fields) {
    return access_fields(fields, origins->port, origins->allowed);
  };
  listen.linger_cut = [logger = std::move(options.logger), idle = listen.linger_idle_ms,
                       total = listen.linger_total_ms](phttp::LingerCut cut) {
    return log_linger_cut(logger, std::move(cut), idle, total);
  };
  listener_ = std::make_unique<phttp::Server>(address, std::move(listen));
  port_ = listener_->port();
  origins->port = port_;
  std::string bracketed = host.find(':') != std::string_view::npos && !host.starts_with("[")
                              ? "[" + std::string(host) + "]"
                              : std::string(host);
  loopback_ = is_loopback_host(bracketed) || host == "::1";
  allowed_hosts_ = std::move(options.allowed_hosts);
}

Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

void Server::close() {
  if (listener_) listener_->close();
}

namespace {

struct ServeContext {
  Handler handler;
  bool loopback = false;
  int port = 0;
  std::vector<std::string> allowed_hosts;

  bool host_allowed(std::optional<std::string_view> host) const {
    if (!loopback) return true;
    if (!host) return false;
    if (is_loopback_host(*host)) return true;
    std::string_view bare = host_without_port(*host);
    for (const auto& allowed : allowed_hosts)
      if (phttp::iequals(bare, allowed)) return true;
    return false;
  }
};

Task<void> handle_request(std::shared_ptr<ServeContext> ctx, phttp::ServerRequest& raw,
                          phttp::ServerResponse& conn) {
  Request request{raw, from_async_http(raw.method()), raw.target(), {}, raw.headers(), ctx->port};
  if (request.method == Method::Head) {
    // Every route that answers GET answers HEAD: the handler answers the GET, the connection drops its body.
    request.method = Method::Get;
    request.head = true;
  }
  request.peer_address = raw.peer_address();
  ResponseWriter writer(conn);
  if (ctx->loopback && !raw.header("Host")) {
    co_await JsonError(400, "Host header required").write(writer);
    co_return;
  }
  // An absolute-form target names the host the request is for (its Host field is then ignored by HTTP's
  // rules); both are checked, so neither can carry a name a web page controls.
  auto authority = raw.target_authority();
  if (!ctx->host_allowed(raw.header("Host")) || (authority && !ctx->host_allowed(authority))) {
    co_await JsonError(403, "Host not allowed").write(writer);
    co_return;
  }
  if (auto length = raw.content_length(); length && *length > phttp::kMaxBodyBytes) {
    // The body stays unread: the connection closes after the answer, which says so.
    co_await JsonError(413, "Request body too large").write(writer);
    co_return;
  }
  std::optional<JsonError> answer;
  try {  // caught by hand: only the server's own answers
    co_await ctx->handler(request, writer);
  } catch (const JsonError& e) {
    answer = e;
  } catch (const phttp::BodyTooLarge& e) {
    answer = JsonError(413, std::current_exception(), "Request body too large", nullptr);
  } catch (const phttp::MalformedBody&) {
    answer = body_framing_error(std::current_exception());
  }
  // A body refused as too large is left unread: the connection closes after the answer, which says so.
  if (answer) co_await answer->write(writer);
}

}  // namespace

namespace {

Task<bool> admit_if_own_user(internal::pino::Logger logger, phttp::ConnectionEnds ends) {
  // The kernel answers the socket-table query at once (no disk, no network), so it runs on the loop.
  const auto owner = platform::loopback_peer_owner({ends.local_address, ends.local_port},
                                                   {ends.peer_address, ends.peer_port});
  if (owner.uid && *owner.uid == ::geteuid()) co_return true;
  platform::json::object fields;
  fields["peer"] = ends.peer_address + ":" + std::to_string(ends.peer_port);
  if (owner.uid) {
    fields["uid"] = *owner.uid;
    co_await logger.warn("Refused connection of another user", std::move(fields));
  } else {
    // Not known to be another user's, but not known to be the user's either: refused all the same, and
    // said as what happened (at a low open-file limit the socket-table query itself fails).
    co_await logger.warn("The peer's owner could not be read: " + owner.why + "; refused", std::move(fields));
  }
  co_return false;
}

}  // namespace

std::function<Task<bool>(const phttp::ConnectionEnds&)> admit_own_user(internal::pino::Logger logger) {
  return [logger = std::move(logger)](const phttp::ConnectionEnds& ends) {
    return admit_if_own_user(logger, ends);
  };
}

Task<void> Server::serve(Handler handler) {
  auto ctx = std::make_shared<ServeContext>();
  ctx->handler = std::move(handler);
  ctx->loopback = loopback_;
  ctx->port = port_;
  ctx->allowed_hosts = allowed_hosts_;
  co_await listener_->serve([ctx](phttp::ServerRequest& req, phttp::ServerResponse& resp) -> Task<void> {
    return handle_request(ctx, req, resp);
  });
}

}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
