/*
 * Sends one HTTP/1.1 request per connection, over plain TCP or TLS, and lets the caller pull the
 * response body in pieces. Client and fetch both end in send, which checks the request text,
 * connects, writes head and body, reads the response header and returns a Response. The Response
 * shares ownership of the connection, whose parser and buffer hold the state of the unread body. A
 * Client keeps weak references only, enough for its close to reach connections still in use.
 */
#include "platform/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "platform/json.hpp"
#include "platform/tls.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Sorts stream errors into the exceptions callers see. An expired deadline arrives as
// beast::error::timeout, and a socket closed under a pending operation as operation_aborted; any
// other code becomes a ClientError that joins the step and the system's message.
[[noreturn]] void fail(const error_code& ec, const std::string& what, bool name_timeout = false) {
  if (ec == beast::error::timeout) {
    // A time-out while connecting names the connection, so callers can tell it from a slow answer.
    if (name_timeout) throw TimeoutError(what + ": timed out");
    throw TimeoutError();
  }
  if (ec == asio::error::operation_aborted) throw CancelledError();
  throw ClientError(what + ": " + ec.message());
}

// The deadline runs from this call until it is set again, not per operation, so each phase sets
// its own. Zero or a negative value means no limit, and expires_never also removes the deadline an
// earlier phase left behind.
void set_deadline(beast::tcp_stream& s, std::int64_t ms) {
  if (ms > 0) {
    s.expires_after(std::chrono::milliseconds(ms));
  } else {
    s.expires_never();
  }
}

}  // namespace

// One connection carrying one request and its response.
struct Conn {
  // connect fills either plain or tls, never both. Until then both are empty and lowest must not
  // be called.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // May hold body bytes that arrived together with the header, so body reads must go on with this
  // same buffer.
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  bool open = true;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // The flag drops before the socket is touched, so repeated calls from the Response, the Client
  // and the destructor do nothing. Errors are ignored because the peer may already be gone.
  void close() {
    if (!open) return;
    open = false;
    if (!plain && !tls) return;
    error_code ec;
    auto& sock = lowest().socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  ~Conn() { close(); }

  // The two streams differ in type, so op is a generic lambda instantiated for both. It may
  // capture the caller's locals by reference because the caller awaits the result at once.
  template <class Op>
  Task<error_code> with_stream(Op op) {
    if (tls) co_return co_await op(*tls);
    co_return co_await op(*plain);
  }
};

struct Response::Impl {
  std::shared_ptr<Conn> conn;
  int status = 0;
  std::string reason;
  Headers headers;
  ClientOptions options;
  // Set once the body has ended, failed or been closed; read_raw then returns an empty string
  // without using the parser.
  bool done = false;

  void finish() {
    done = true;
    conn->close();
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() {
  // A moved-from Response has no impl_, and its connection now belongs to the new owner.
  if (impl_) impl_->conn->close();
}

int Response::status() const { return impl_->status; }
const std::string& Response::reason() const { return impl_->reason; }
const Headers& Response::headers() const { return impl_->headers; }
std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(impl_->headers, name);
}

Task<std::string> Response::text() {
  std::string body = co_await read_all(impl_->options.max_body_bytes);
  close();
  co_return body;
}

void Response::close() {
  if (!impl_) return;
  impl_->done = true;
  impl_->conn->close();
}

// Returns at most max bytes per call; an empty string means the end. The loop is needed because a
// read may consume only framing, such as a chunk header, and returning its zero bytes would look
// like the end.
Task<std::string> Response::read_raw(std::size_t max) {
  Impl& r = *impl_;
  Conn& c = *r.conn;
  for (;;) {
    if (r.done || !c.open) co_return std::string();
    if (c.parser.is_done()) {
      r.finish();
      co_return std::string();
    }
    std::string out(max, '\0');
    auto& body = c.parser.get().body();
    body.data = out.data();
    body.size = out.size();
    set_deadline(c.lowest(), r.options.read_timeout_ms);
    error_code ec = co_await c.with_stream([&](auto& s) -> Task<error_code> {
      error_code e;
      co_await bhttp::async_read_some(s, c.buffer, c.parser, asio::redirect_error(asio::use_awaitable, e));
      co_return e;
    });
    // The lent buffer is full, which is no failure: the rest of the body waits for the next call.
    if (ec == bhttp::error::need_buffer) ec = {};
    // The peer dropped the connection without the TLS closing message. When neither a length nor
    // chunking frames the body, the connection's end is the body's end, so put_eof completes the
    // message and replaces ec. A body with known framing was cut short and keeps the error.
    if (ec == asio::ssl::error::stream_truncated && c.parser.need_eof()) {
      c.parser.put_eof(ec);
    }
    // The parser lowers body.size to the space left: with max 4096 and 1000 bytes stored, it ends
    // at 3096 and n is 1000.
    std::size_t n = out.size() - body.size;
    // The parser must not keep a pointer into out, which leaves this frame or dies with it.
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      if (!c.open) co_return std::string();  // closed under us by close()
      // Finishing before the throw makes a later read return empty instead of using the broken
      // stream.
      r.finish();
      fail(ec, "reading the response body failed");
    }
    out.resize(n);
    // The connection can close while the last bytes are still in out; the next call then reports
    // the end.
    if (c.parser.is_done()) r.finish();
    if (n > 0) co_return out;
  }
}

// ---- sending a request ----

namespace {

// Looks up the name, connects and, for https, does the handshake. The lookup has its own limit,
// while connecting and the handshake share one deadline, so a 5000 ms setting allows roughly 10
// seconds in all.
Task<void> connect(Conn& c, const Url& url, const ClientOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver::results_type endpoints;
  error_code ec;
  auto addr = asio::ip::make_address(url.host, ec);
  std::vector<tcp::endpoint> eps;
  if (!ec) {
    eps.emplace_back(addr, url.port);
  } else {
    // ec still holds the failed address parse here. The lookup overwrites it, on success too, so
    // the check below sees only the lookup's result.
    tcp::resolver resolver(ex);
    auto resolve = [&]() -> Task<void> {
      auto results = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      for (const auto& entry : results) eps.push_back(entry.endpoint());
    };
    if (o.connect_timeout_ms > 0) {
      co_await with_timeout_void(o.connect_timeout_ms, resolve);
    } else {
      co_await resolve();
    }
    if (ec) fail(ec, "resolving " + url.host + " failed");
  }
  if (url.secure()) {
    c.tls.emplace(ex, tls::client_context());
  } else {
    c.plain.emplace(ex);
  }
  auto& lowest = c.lowest();
  set_deadline(lowest, o.connect_timeout_ms);
  co_await lowest.async_connect(eps, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail(ec, "connecting to " + url.authority() + " failed", true);
  if (c.tls) {
    SSL* ssl = c.tls->native_handle();
    error_code ip_ec;
    asio::ip::make_address(url.host, ip_ec);
    // Has to be set before the handshake, which sends the server name and verifies the
    // certificate. An address is matched against the certificate's IP entries and sent without
    // SNI, which carries DNS names only.
    if (!ip_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    }
    co_await c.tls->async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) fail(ec, "TLS handshake with " + url.authority() + " failed");
  }
}

// Expects fields that send has already checked. A default header is left out when the request
// brings its own of that name, so the request's value replaces it.
std::string request_head(Method method, const Url& url, std::string_view target, const Headers& defaults,
                         const Headers& extra, const std::optional<std::string>& body) {
  std::string head;
  head.reserve(256);
  head.append(method_text(method)).append(" ").append(target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(url.authority()).append("\r\n");
  auto put = [&](const std::string& name, const std::string& value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [n, v] : defaults)
    if (!find_header(extra, n)) put(n, v);
  for (const auto& [n, v] : extra) put(n, v);
  // An empty body and no body differ: an empty string writes "Content-Length: 0" for any method,
  // while nullopt does so only for the three methods below, where a server expects a length.
  if (body) {
    head.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  } else if (method == Method::Post || method == Method::Put || method == Method::Patch) {
    head.append("Content-Length: 0\r\n");
  }
  head.append("\r\n");
  return head;
}

// Covers only what is illegal in names, values and targets alike. Spaces and colons are legal in
// values, so send checks those itself.
bool valid_field(std::string_view s) {
  for (char ch : s)
    if (ch == '\r' || ch == '\n' || ch == '\0') return false;
  return true;
}

// Owns a share of the connection, so that stays alive while the coroutine is suspended. The
// reference and view arguments are the caller's to keep until it ends.
Task<Response> send(std::shared_ptr<Conn> conn, Method method, const Url& url, std::string_view target,
                    const Headers& defaults, const Headers& extra, std::optional<std::string> body,
                    const ClientOptions& o) {
  // A header or target carrying a line break would let a caller's text add fields of its own.
  if (!valid_field(target) || target.find(' ') != std::string_view::npos)
    throw ClientError("invalid request target");
  for (const auto* list : {&defaults, &extra})
    for (const auto& [n, v] : *list)
      if (n.empty() || !valid_field(n) || !valid_field(v) || n.find(':') != std::string::npos)
        throw ClientError("invalid request header " + n);

  Conn& c = *conn;
  co_await connect(c, url, o);
  std::string head = request_head(method, url, target, defaults, extra, body);
  set_deadline(c.lowest(), o.read_timeout_ms);
  error_code ec = co_await c.with_stream([&](auto& s) -> Task<error_code> {
    error_code e;
    // Head and body go to one write without copying the body; a missing body is an empty buffer.
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                           body ? asio::buffer(*body) : asio::const_buffer()};
    co_await asio::async_write(s, bufs, asio::redirect_error(asio::use_awaitable, e));
    co_return e;
  });
  if (ec) fail(ec, "sending the request to " + url.authority() + " failed");

  // Lifts the parser's built-in body limit, which would fail large responses; text passes
  // max_body_bytes to read_all instead.
  c.parser.body_limit(boost::none);
  c.parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // A HEAD answer may state "Content-Length: 1000" and send no body; without this the parser would
  // wait for those bytes.
  if (method == Method::Head) c.parser.skip(true);
  set_deadline(c.lowest(), o.read_timeout_ms);
  ec = co_await c.with_stream([&](auto& s) -> Task<error_code> {
    error_code e;
    co_await bhttp::async_read_header(s, c.buffer, c.parser, asio::redirect_error(asio::use_awaitable, e));
    co_return e;
  });
  if (ec) fail(ec, "reading the response from " + url.authority() + " failed");

  auto impl = std::make_unique<Response::Impl>();
  impl->conn = conn;
  impl->options = o;
  const auto& msg = c.parser.get();
  impl->status = static_cast<int>(msg.result_int());
  impl->reason = std::string(msg.reason());
  for (const auto& field : msg)
    impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Nothing follows the header, as with HEAD or a zero length, so the connection closes before the
  // caller sees the Response.
  if (c.parser.is_done()) impl->finish();
  co_return Response(std::move(impl));
}

}  // namespace

// ---- Client ----

struct Client::State {
  Url base;
  Headers defaults;
  ClientOptions options;
  // Weak, so a connection lives as long as its request or Response and not as long as the Client.
  std::vector<std::weak_ptr<Conn>> conns;

  std::shared_ptr<Conn> new_conn() {
    // Pruning at each request keeps the list from growing with the number of requests made.
    std::erase_if(conns, [](const std::weak_ptr<Conn>& w) {
      auto c = w.lock();
      return !c || !c->open;
    });
    auto c = std::make_shared<Conn>();
    conns.push_back(c);
    return c;
  }
};

Client::Client(std::string_view base_url, Headers default_headers, ClientOptions options)
    : state_(std::make_shared<State>()) {
  state_->base = parse_url(base_url);
  if (state_->base.target == "/" && !base_url.ends_with("/")) state_->base.target.clear();
  // Paths are appended to the base target, so they would land inside its query.
  if (state_->base.target.find('?') != std::string::npos) throw UrlError(base_url);
  state_->defaults = std::move(default_headers);
  state_->options = options;
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const Url& Client::base() const { return state_->base; }
const ClientOptions& Client::options() const { return state_->options; }

Task<Response> Client::request(Method method, std::string_view path, std::optional<std::string> body,
                               const Headers& headers) {
  // This copy keeps base, defaults and options alive for send, even if the Client is moved or
  // destroyed while the request is suspended.
  auto state = state_;
  // Plain joining: base "/v1" with "/users" gives "/v1/users", but with "users" it gives
  // "/v1users".
  std::string target = state->base.target + std::string(path);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  co_return co_await send(state->new_conn(), method, state->base, target, state->defaults, headers,
                          std::move(body), state->options);
}

Task<Response> Client::get(std::string_view path, const Headers& headers) {
  return request(Method::Get, path, std::nullopt, headers);
}

Task<Response> Client::post_json(std::string_view path, const boost::json::value& body,
                                 const Headers& headers) {
  Headers h = headers;
  if (!find_header(h, "Content-Type")) h.emplace_back("Content-Type", "application/json");
  // Awaited rather than returned as in get, because request refers to the local h.
  co_return co_await request(Method::Post, path, json::write(body), h);
}

// A body read under way, or started later, on these connections returns an empty string, as at the
// body's end.
void Client::close() {
  for (auto& w : state_->conns)
    if (auto c = w.lock()) c->close();
  state_->conns.clear();
}

Task<Response> fetch(Method method, std::string_view url, std::optional<std::string> body,
                     const Headers& headers, ClientOptions options) {
  Url u = parse_url(url);
  // Awaited here because send refers to the local u. The connection is in no Client's list, so
  // only its Response can close it.
  co_return co_await send(std::make_shared<Conn>(), method, u, u.target, {}, headers, std::move(body),
                          options);
}

}  // namespace platform::http
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
