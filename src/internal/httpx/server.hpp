#pragma once
// The HTTP server toolkit's core: a listening server that hands every request of every connection to one
// handler, the request a handler receives and the response writer it answers through.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpx/header.hpp"
#include "internal/httpx/method.hpp"
#include "internal/pino/logger.hpp"
#include "platform/http/common.hpp"
#include "platform/http/server.hpp"
#include "platform/loop/async.hpp"

namespace platform::http {
class Server;
class ServerResponse;
}  // namespace platform::http

namespace internal::httpx {

// Route parameters: insertion-ordered name -> captured segment; setting a present name replaces its value.
class Params {
 public:
  void set(std::string_view name, std::string_view value);
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  // The request body on the connection (read some, read all, read up to a separator).
  platform::http::BodyReader& body;
  Method method;
  // The request target in origin form, path with query, not percent-decoded: as in the request line, or the
  // path and query of an absolute-form target.
  std::string_view path;
  // Filled by the router before it calls a route's handler.
  Params params;
  // The request's header fields as received (lookups through `header` ignore ASCII case).
  const platform::http::Headers& headers;
  // The port of the server that received the request (0 when no server did), for the own-origin rule.
  int local_port = 0;
  // A HEAD request: the server hands it to its handler as GET (`method` is Get), and the connection sends
  // the GET answer's status and header fields without its body.
  bool head = false;
  // The numeric address of the client's end of the connection (empty when no server received the request).
  std::string_view peer_address = {};

  std::optional<std::string_view> header(std::string_view name) const;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(platform::http::ServerResponse& connection) : connection_(&connection) {}

  // Response headers; changes after the header was written reach nobody.
  Header header;
  bool header_written() const { return header_written_; }

  // Sends the status line (with `reason`, by default internal::httpx::reason(code)) and `header`. A second
  // call prints "@httpx.ResponseWriter::write_header called multiple times" and changes nothing.
  void write_header(int code, std::optional<std::string_view> reason = std::nullopt);
  // Body output; a body started before any header answers 200 "OK" with the headers collected so far.
  platform::Task<void> write_once(std::string_view bytes);
  platform::Task<void> write_reader(platform::http::BodyReader& reader);
  platform::Task<void> write(std::string_view text) { return write_once(text); }
  // The value's compact JSON text.
  platform::Task<void> write_json(const boost::json::value& value);
  // Sends what the connection holds now (streams rely on it).
  platform::Task<void> flush();
  // Ends the response body now; the handler may go on working.
  platform::Task<void> close();
  // The client has authenticated: its connection keeps its place in the connection limit's trusted share.
  void trust_connection();

 private:
  platform::http::ServerResponse* connection_;
  bool header_written_ = false;
};

using Handler = std::function<platform::Task<void>(Request&, ResponseWriter&)>;

// "<METHOD> <target>" as every server logs a request: the query keeps its parameter names only, since
// signatures, nonces, echo strings and tokens travel in query values; a fragment is left out.
std::string request_line_for_log(Method method, std::string_view target);
// The same for a request as its client sent it (HEAD for a HEAD request handed on as GET).
std::string request_line_for_log(const Request& request);

// Settings a server applies to every request before its handler runs.
struct ServerOptions {
  bool dual_stack = true;
  bool reuse_address = true;
  // Host header values (without port) accepted besides loopback names and addresses when the server listens
  // on a loopback address. A loopback server refuses any other Host with 403, so that a web page cannot reach
  // it under a name of its own (DNS rebinding), and a request without Host with 400. The host of an
  // absolute-form target ("http://host:port/path") is checked the same way, besides Host; such a request
  // is handled as its path and query (Request::path).
  std::vector<std::string> allowed_hosts;
  // Browser origins served besides the server's own (as CorsOptions::allowed_origins has them): every
  // answer to a request from one of them or from the server's own origin carries the access fields
  // (access_fields in router.hpp), whatever writes it, the server's refusals (a body or a header too large,
  // a Host not served) included, so the page reads the answer instead of a failed fetch.
  std::vector<std::string> allowed_origins;
  // Bounds on slow and idle clients and on open connections, as platform::http::ListenOptions has them
  // (0: no header or idle bound; a connection limit of 0 follows the descriptor limit).
  std::int64_t header_timeout_ms = 30000;
  std::int64_t idle_timeout_ms = 60000;
  std::size_t max_connections = 0;
  // The share of the connection limit (percent) kept for connections a handler vouched for
  // (ResponseWriter::trust_connection), as platform::http::ListenOptions has it.
  unsigned trusted_share_percent = 0;
  // Decides whether an accepted connection is served at all (platform::http::ListenOptions::admit).
  std::function<platform::Task<bool>(const platform::http::ConnectionEnds&)> admit = nullptr;
  // Where the server's own lines go: one warning for every lingering connection it cuts before its client
  // closed its side (after a refused body), naming why. A default logger discards them.
  internal::pino::Logger logger = {};
};

// The fields every answer of every server built here carries (the JSON API, files, proxied answers,
// streams, error pages and the refusals sent before a handler runs): "Content-Security-Policy: sandbox"
// gives a document an answer holds an opaque origin, so a page or image that a served directory or a
// proxied peer supplies never runs a script with the server's own origin (its requests carry Origin "null",
// which the origin rule refuses), and "X-Content-Type-Options: nosniff" keeps the browser to the declared
// type. Nothing these servers answer needs to run a script.
const platform::http::Headers& answer_fields();

class Server {
 public:
  // Binds and listens on host:port (0 asks for a free port). Raises platform::http::AddressError for an
  // invalid address and platform::OsError when the socket cannot be created, bound or set listening.
  Server(std::string_view host, int port, ServerOptions options = {});
  Server(std::string_view host, int port, bool dual_stack, bool reuse_address = true);
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // The port the socket is bound to.
  int port() const { return port_; }
  // Serves `handler` until the calling task is cancelled (open connections and streams end) or the listener
  // fails. Each connection is one task of the server's task group.
  platform::Task<void> serve(Handler handler);
  // Releases the listening socket.
  void close();

 private:
  std::unique_ptr<platform::http::Server> listener_;
  int port_ = 0;
  bool loopback_ = false;
  std::vector<std::string> allowed_hosts_;
};

// An admit rule for ServerOptions::admit: serves a connection only when the kernel's socket table says its
// peer socket belongs to this process's user; any other is closed unanswered and logged through `logger` as
// "Refused connection of another user" (with the peer and its uid), or, when the table gives no owner, as
// "The peer's owner could not be read: <why>; refused" (with the peer). Every server of the product that
// trusts its local users uses this one check.
std::function<platform::Task<bool>(const platform::http::ConnectionEnds&)> admit_own_user(
    internal::pino::Logger logger);

// True for "localhost" (any case), 127.0.0.0/8 and ::1 ("[::1]"), each with an optional ":port".
bool is_loopback_host(std::string_view host_header);

}  // namespace internal::httpx
