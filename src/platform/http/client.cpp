#include "platform/http/client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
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
#include <functional>
#include <map>
#include <variant>

#include "platform/http/tls.hpp"
#include "platform/http/wire.ipp"
#include "platform/json/value.hpp"
#include "platform/process/cloexec.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace platform::http {

namespace {

// A failed step of a request, carried back as a value to where it is raised, once: an exception that
// crossed each coroutine on its way (connect, exchange, send, fetch) would be thrown again at every one of
// them, which made a refused connection cost more than a whole request that succeeds.
struct Failed {
  error_code ec;
  std::string what;
  bool name_timeout = false;

  // Raised as a ClientError (not a time-out or a cancel): the kind a request on a reused connection is
  // sent again after.
  bool client_error() const { return ec != beast::error::timeout && ec != asio::error::operation_aborted; }
  ClientError as_client_error() const {
    return ClientError(what + ": " + ec.message(),
                       ec.category() == boost::system::system_category() ? ec.value() : 0);
  }
  [[noreturn]] void raise() const {
    if (ec == beast::error::timeout) {
      // A time-out while connecting names the connection, so callers can tell it from a slow answer.
      if (name_timeout) throw TimeoutError(what + ": timed out");
      throw TimeoutError();
    }
    if (ec == asio::error::operation_aborted) throw CancelledError();
    throw as_client_error();
  }
};

[[noreturn]] void fail(const error_code& ec, const std::string& what) { Failed{ec, what}.raise(); }

void set_deadline(beast::tcp_stream& s, std::int64_t ms) {
  if (ms > 0) {
    s.expires_after(std::chrono::milliseconds(ms));
  } else {
    s.expires_never();
  }
}

}  // namespace

// One connection; it carries one request at a time and, kept alive, goes back to the pool of its origin
// once a response has been read to its end.
struct Conn {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::string origin;  // the pool key
  bool open = true;
  bool connected = false;
  bool established = false;     // its TCP connection was made (a refused one has nothing to shut down)
  bool reused = false;          // it carried an earlier request
  bool pooled = false;          // idle in the pool, no response owns it
  bool close_asked = false;     // the request in flight said "Connection: close": never reused after it
  const void* owner = nullptr;  // the Client whose request it carries now (none for fetch)
  unsigned stay = 0;            // counts the stays in the pool, so a watch knows its own
  std::chrono::steady_clock::time_point idle_since;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // `clean`: the last exchange ended properly, so its TLS session stays resumable (OpenSSL drops the
  // session of a connection closed without a shutdown).
  void close(bool clean = false) {
    if (!open) return;
    open = false;
    if (!plain && !tls) return;
    if (tls && clean) SSL_set_shutdown(tls->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    error_code ec;
    auto& sock = lowest().socket();
    if (established) sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
  ~Conn() { close(); }

  template <class Op>
  Task<error_code> with_stream(Op op) {
    if (tls) co_return co_await op(*tls);
    co_return co_await op(*plain);
  }
};

namespace {

// Idle kept-alive connections of the process, per origin ("https://host:port"), shared by every Client and
// fetch: consecutive requests to one provider reuse a connection instead of a new TCP and TLS handshake.
// Bounded per origin and in all; a connection idle for longer than kIdleMs is not reused but closed.
class Pool {
 public:
  static constexpr std::size_t kPerOrigin = 8;
  static constexpr std::size_t kTotal = 64;
  static constexpr std::int64_t kIdleMs = 30000;

  static Pool& shared() {
    static Pool pool;
    return pool;
  }

  // An idle connection of the origin, idle for less than `fresh_ms`, or nothing.
  std::shared_ptr<Conn> take(const std::string& origin, std::int64_t fresh_ms) {
    prune(std::min(fresh_ms, kIdleMs));
    auto it = idle_.find(origin);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    auto conn = std::move(it->second.back());
    it->second.pop_back();
    --count_;
    conn->pooled = false;
    conn->reused = true;
    ++conn->stay;
    error_code ec;
    conn->lowest().socket().cancel(ec);  // ends the watch below
    return conn;
  }

  void put(std::shared_ptr<Conn> conn) {
    prune(kIdleMs);
    auto& list = idle_[conn->origin];
    if (!conn->open || list.size() >= kPerOrigin || count_ >= kTotal) {
      conn->close(true);
      return;
    }
    conn->pooled = true;
    conn->owner = nullptr;
    conn->idle_since = std::chrono::steady_clock::now();
    list.push_back(conn);
    ++count_;
    unsigned stay = conn->stay;
    // The executor is read before the call moves the connection into the watcher (the two are unsequenced).
    auto ex = conn->lowest().get_executor();
    asio::co_spawn(ex, watch(std::move(conn), stay), asio::detached);
  }

 private:
  void prune(std::int64_t idle_ms) {
    auto limit = std::chrono::steady_clock::now() - std::chrono::milliseconds(idle_ms);
    for (auto& [origin, list] : idle_) {
      std::erase_if(list, [&](const std::shared_ptr<Conn>& c) {
        bool drop = !c->open || c->idle_since < limit;
        if (drop) {
          c->close(true);
          --count_;
        }
        return drop;
      });
    }
  }
  // An idle connection has nothing to read: anything readable (the server's close, mostly) makes it
  // useless, so it is closed and leaves the pool at once instead of failing the next request.
  static Task<void> watch(std::shared_ptr<Conn> conn, unsigned stay) {
    error_code ec;
    co_await conn->lowest().socket().async_wait(tcp::socket::wait_read,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (!conn->pooled || conn->stay != stay) co_return;
    shared().drop(conn);
  }
  void drop(const std::shared_ptr<Conn>& conn) {
    auto it = idle_.find(conn->origin);
    if (it == idle_.end()) return;
    auto before = it->second.size();
    std::erase(it->second, conn);
    count_ -= before - it->second.size();
    conn->pooled = false;
    conn->close(true);
  }

  std::map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
  std::size_t count_ = 0;
};

}  // namespace

struct Response::Impl {
  std::shared_ptr<Conn> conn;
  int status = 0;
  std::string reason;
  Headers headers;
  ClientOptions options;
  bool done = false;

  // The body has been read to its end: a kept-alive connection with nothing left over goes back to the
  // pool, any other is closed.
  void finish() {
    if (done) return;
    done = true;
    // A request that said "Connection: close" ends its connection whatever the answer says (RFC 9112 9.6):
    // the server may drop or refuse a further request on it. An answer saying close (or HTTP/1.0 without
    // keep-alive) ends it too, which the parser's keep_alive() tells.
    bool reusable = options.idle_timeout_ms > 0 && conn->open && !conn->close_asked && conn->parser &&
                    conn->parser->is_done() && conn->parser->keep_alive() && conn->buffer.size() == 0;
    if (reusable) {
      Pool::shared().put(conn);
    } else {
      conn->close(conn->parser && conn->parser->is_done());
    }
  }
  // Given up before the end: the rest of the body is still on the connection, which cannot carry more.
  void abandon() {
    if (done) return;  // after the end the connection is no longer this response's
    done = true;
    conn->close();
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() {
  if (impl_) impl_->abandon();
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
  impl_->abandon();
}

Task<std::string> Response::read_raw(std::size_t max) {
  std::string out;
  out.resize(max);
  std::size_t n = co_await read_raw_into(out.data(), max);
  out.resize(n);
  co_return out;
}

std::optional<std::uint64_t> Response::length_hint() const {
  if (impl_->done) return std::nullopt;  // the connection may carry another request by now
  auto n = impl_->conn->parser->content_length();
  if (!n) return std::nullopt;
  return *n;
}

Task<std::size_t> Response::read_raw_into(char* dst, std::size_t max) {
  Impl& r = *impl_;
  Conn& c = *r.conn;
  for (;;) {
    if (r.done || !c.open) co_return 0;
    if (c.parser->is_done()) {
      r.finish();
      co_return 0;
    }
    auto& body = c.parser->get().body();
    body.data = dst;
    body.size = max;
    set_deadline(c.lowest(), r.options.read_timeout_ms);
    error_code ec = co_await c.with_stream([&](auto& s) -> Task<error_code> {
      co_return co_await wire::pump(s, c.buffer, *c.parser, wire::Until::Body, kMaxHeaderBytes);
    });
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t n = max - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      if (!c.open) co_return 0;  // closed under us by close()
      r.abandon();
      fail(ec, "reading the response body failed");
    }
    if (c.parser->is_done()) r.finish();
    if (n > 0) co_return n;
  }
}

// ---- sending a request ----

namespace {

// Connects a new connection (nothing for one already connected); a failure to connect is returned.
Task<std::optional<Failed>> connect(Conn& c, const Url& url, const ClientOptions& o) {
  if (c.connected) co_return std::nullopt;
  c.connected = true;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver::results_type endpoints;
  error_code ec;
  auto addr = asio::ip::make_address(url.host, ec);
  std::vector<tcp::endpoint> eps;
  if (!o.connect_addresses.empty()) {
    for (const auto& text : o.connect_addresses) {
      auto pinned = asio::ip::make_address(text, ec);
      if (ec) throw ClientError("invalid connect address " + text + " for " + url.authority());
      eps.emplace_back(pinned, url.port);
    }
  } else if (!ec) {
    eps.emplace_back(addr, url.port);
  } else {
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
    if (ec) co_return Failed{ec, "resolving " + url.host + " failed"};
  }
  if (url.secure()) {
    c.tls.emplace(ex, tls::client_context());
  } else {
    c.plain.emplace(ex);
  }
  auto& lowest = c.lowest();
  set_deadline(lowest, o.connect_timeout_ms);
  co_await cloexec::connect(lowest, eps, ec);
  if (ec) co_return Failed{ec, "connecting to " + url.authority() + " failed", true};
  c.established = true;
  if (c.tls) {
    SSL* ssl = c.tls->native_handle();
    tls::expect_peer(ssl, url.host);
    tls::resume(ssl, c.origin);
    co_await c.tls->async_handshake(asio::ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failed{ec, "TLS handshake with " + url.authority() + " failed"};
    tls::handshake_done(ssl);
  }
  co_return std::nullopt;
}

// The fields that frame the request and name its origin come from the client alone; a caller's are left
// out, so they cannot contradict the body or the connection.
bool client_owned(std::string_view name) {
  return iequals(name, "Host") || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
}

// Whether a Connection field value lists the "close" option (a comma-separated token list, case ignored).
bool lists_close(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (iequals(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Whether the request sent with these headers asks to close its connection after the answer.
bool request_asks_close(const Headers& defaults, const Headers& extra) {
  for (const auto& [n, v] : extra)
    if (iequals(n, "Connection") && lists_close(v)) return true;
  for (const auto& [n, v] : defaults)
    if (iequals(n, "Connection") && !find_header(extra, n) && lists_close(v)) return true;
  return false;
}

// A body the request reads from a source while it is sent, `length` bytes or, unknown, chunked.
struct StreamedBody {
  BodyReader* source = nullptr;
  std::optional<std::uint64_t> length;
};

std::string request_head(Method method, const Url& url, std::string_view target, const Headers& defaults,
                         const Headers& extra, const std::optional<std::string>& body,
                         const StreamedBody* streamed = nullptr) {
  std::string head;
  head.reserve(256);
  head.append(method_text(method)).append(" ").append(target).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(url.authority()).append("\r\n");
  auto put = [&](const std::string& name, const std::string& value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  for (const auto& [n, v] : defaults)
    if (!client_owned(n) && !find_header(extra, n)) put(n, v);
  for (const auto& [n, v] : extra)
    if (!client_owned(n)) put(n, v);
  if (streamed && streamed->length) {
    head.append("Content-Length: ").append(std::to_string(*streamed->length)).append("\r\n");
  } else if (streamed) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (body) {
    head.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  } else if (method == Method::Post || method == Method::Put || method == Method::Patch) {
    head.append("Content-Length: 0\r\n");
  }
  head.append("\r\n");
  return head;
}

void check_request(std::string_view target, const Headers& defaults, const Headers& extra) {
  // A header or target carrying a line break would let a caller's text add fields of its own.
  if (!valid_field_value(target) || target.find(' ') != std::string_view::npos ||
      target.find('\t') != std::string_view::npos)
    throw ClientError("invalid request target");
  for (const auto* list : {&defaults, &extra})
    for (const auto& [n, v] : *list)
      if (!valid_field_name(n) || !valid_field_value(v)) throw ClientError("invalid request header " + n);
}

// One request on `conn` (connected first when new): its response, or the failed step. `unanswered` tells
// whether a failure came before any byte of the answer.
Task<std::variant<Failed, Response>> exchange(std::shared_ptr<Conn> conn, Method method, const Url& url,
                                              const std::string& head, const std::optional<std::string>& body,
                                              const ClientOptions& o, bool& unanswered,
                                              const StreamedBody* streamed = nullptr) {
  Conn& c = *conn;
  unanswered = false;
  if (auto failed = co_await connect(c, url, o)) co_return std::move(*failed);
  set_deadline(c.lowest(), o.read_timeout_ms);
  error_code ec = co_await c.with_stream([&](auto& s) -> Task<error_code> {
    error_code e;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                           body ? asio::buffer(*body) : asio::const_buffer()};
    co_await asio::async_write(s, bufs, asio::redirect_error(asio::use_awaitable, e));
    if (e || !streamed) co_return e;
    // The body piece by piece as the source gives it; each write has the read time-out of its own.
    std::optional<std::uint64_t> left = streamed->length;
    for (;;) {
      if (left && *left == 0) break;
      std::size_t max = 65536;
      if (left && *left < max) max = static_cast<std::size_t>(*left);
      std::string piece = co_await streamed->source->read_some(max);
      const bool last = piece.empty();
      if (left) {
        // A source that ends before the announced length leaves a request the server cannot finish.
        if (last) co_return error_code(asio::error::eof);
        *left -= piece.size();
      } else if (last) {
        piece = "0\r\n\r\n";
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string size;
        for (std::size_t n = piece.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
        piece = size + "\r\n" + piece + "\r\n";
      }
      set_deadline(c.lowest(), o.read_timeout_ms);
      co_await asio::async_write(s, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, e));
      if (e || last) break;
    }
    co_return e;
  });
  if (ec) {
    unanswered = true;
    co_return Failed{ec, "sending the request to " + url.authority() + " failed"};
  }

  c.parser.emplace();
  c.parser->body_limit(boost::none);
  c.parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  if (method == Method::Head) c.parser->skip(true);
  set_deadline(c.lowest(), o.read_timeout_ms);
  ec = co_await c.with_stream([&](auto& s) -> Task<error_code> {
    co_return co_await wire::pump(s, c.buffer, *c.parser, wire::Until::Header, kMaxHeaderBytes);
  });
  if (ec) {
    unanswered = !c.parser->got_some() && c.buffer.size() == 0;
    co_return Failed{ec, "reading the response from " + url.authority() + " failed"};
  }

  const auto& msg = c.parser->get();
  // Three digits from 100 to 599 (RFC 9110, section 15); a server that answers "000" sent no status.
  if (msg.result_int() < 100 || msg.result_int() > 599)
    co_return Failed{beast::http::error::bad_status,
                     "reading the response from " + url.authority() + " failed"};
  auto impl = std::make_unique<Response::Impl>();
  impl->conn = conn;
  impl->options = o;
  impl->status = static_cast<int>(msg.result_int());
  impl->reason = std::string(msg.reason());
  for (const auto& field : msg)
    impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (c.parser->is_done()) impl->finish();
  co_return Response(std::move(impl));
}

using Track = std::function<void(const std::shared_ptr<Conn>&)>;

// Sends on an idle connection of the origin when there is one, else on a new one. A reused connection the
// server had closed in the meantime fails before any byte of the answer: the request is then sent once more
// on a new connection. The failed step of a request that failed is returned; other failures raise.
Task<std::variant<Failed, Response>> send_or_fail(Method method, const Url& url, std::string_view target,
                                                  const Headers& defaults, const Headers& extra,
                                                  std::optional<std::string> body, const ClientOptions& o,
                                                  const Track& track) {
  check_request(target, defaults, extra);
  std::string head = request_head(method, url, target, defaults, extra, body);
  const bool close_asked = request_asks_close(defaults, extra);
  // Connections to pinned addresses are pooled apart, so a request never reuses one that went elsewhere.
  std::string origin = std::string(url.secure() ? "https://" : "http://") + url.authority();
  for (const auto& address : o.connect_addresses) origin += " " + address;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Conn> conn =
        attempt == 0 && o.idle_timeout_ms > 0 ? Pool::shared().take(origin, o.idle_timeout_ms) : nullptr;
    if (!conn) {
      conn = std::make_shared<Conn>();
      conn->origin = origin;
    }
    conn->close_asked = close_asked;
    if (track) track(conn);
    bool unanswered = false;
    std::variant<Failed, Response> got;
    try {
      got = co_await exchange(conn, method, url, head, body, o, unanswered);
    } catch (...) {
      conn->close();
      throw;
    }
    if (std::holds_alternative<Response>(got)) co_return std::move(got);
    conn->close();
    if (!(conn->reused && unanswered && std::get<Failed>(got).client_error())) co_return std::move(got);
  }
}

Task<Response> send(Method method, const Url& url, std::string_view target, const Headers& defaults,
                    const Headers& extra, std::optional<std::string> body, const ClientOptions& o,
                    const Track& track) {
  auto got = co_await send_or_fail(method, url, target, defaults, extra, std::move(body), o, track);
  if (const auto* failed = std::get_if<Failed>(&got)) failed->raise();
  co_return std::move(std::get<Response>(got));
}

// A request with a streamed body, on a new connection: nothing is sent twice.
Task<Response> send_streamed(Method method, const Url& url, std::string_view target, const Headers& defaults,
                             const Headers& extra, StreamedBody streamed, const ClientOptions& o,
                             const Track& track) {
  check_request(target, defaults, extra);
  std::string head = request_head(method, url, target, defaults, extra, std::nullopt, &streamed);
  std::string origin = std::string(url.secure() ? "https://" : "http://") + url.authority();
  for (const auto& address : o.connect_addresses) origin += " " + address;
  auto conn = std::make_shared<Conn>();
  conn->origin = origin;
  conn->close_asked = request_asks_close(defaults, extra);
  if (track) track(conn);
  bool unanswered = false;
  std::variant<Failed, Response> got;
  try {
    got = co_await exchange(conn, method, url, head, std::nullopt, o, unanswered, &streamed);
  } catch (...) {
    conn->close();
    throw;
  }
  if (auto* response = std::get_if<Response>(&got)) co_return std::move(*response);
  conn->close();
  std::get<Failed>(got).raise();
}

}  // namespace

// ---- Client ----

struct Client::State {
  Url base;
  Headers defaults;
  ClientOptions options;
  // Connections that carried this client's requests; close() ends those still carrying a response.
  std::vector<std::weak_ptr<Conn>> conns;

  // A pooled connection taken again for the next request is listed once: the list stays as long as the
  // connections in use, not as long as the client's request count.
  void track(const std::shared_ptr<Conn>& conn) {
    std::erase_if(conns, [&conn](const std::weak_ptr<Conn>& w) {
      auto c = w.lock();
      return !c || !c->open || c->pooled || c == conn;
    });
    conn->owner = this;
    conns.push_back(conn);
  }
};

Url parse_base_url(std::string_view base_url) {
  Url base = parse_url(base_url);
  if (base.target.find('?') != std::string::npos) throw UrlError(base_url);
  // "https://h" and "https://h#x" have no path; "https://h/" keeps its slash.
  if (base.target == "/" && !base_url.substr(0, base_url.find('#')).ends_with("/")) base.target.clear();
  return base;
}

Client::Client(std::string_view base_url, Headers default_headers, ClientOptions options)
    : Client(parse_base_url(base_url), std::move(default_headers), std::move(options)) {}

Client::Client(Url base, Headers default_headers, ClientOptions options) : state_(std::make_shared<State>()) {
  state_->base = std::move(base);
  state_->defaults = std::move(default_headers);
  state_->options = std::move(options);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const Url& Client::base() const { return state_->base; }
std::size_t Client::tracked_connections() const { return state_->conns.size(); }
const ClientOptions& Client::options() const { return state_->options; }

Task<Response> Client::request(Method method, std::string_view path, std::optional<std::string> body,
                               const Headers& headers) {
  auto state = state_;
  std::string target = state->base.target + std::string(path);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  co_return co_await send(method, state->base, target, state->defaults, headers, std::move(body),
                          state->options, [state](const std::shared_ptr<Conn>& c) { state->track(c); });
}

Task<Response> Client::request_streamed(Method method, std::string_view path, BodyReader& body,
                                        std::optional<std::uint64_t> length, const Headers& headers) {
  auto state = state_;
  std::string target = state->base.target + std::string(path);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  co_return co_await send_streamed(method, state->base, target, state->defaults, headers,
                                   StreamedBody{&body, length}, state->options,
                                   [state](const std::shared_ptr<Conn>& c) { state->track(c); });
}

Task<Response> Client::get(std::string_view path, const Headers& headers) {
  return request(Method::Get, path, std::nullopt, headers);
}

Task<Response> Client::post_json(std::string_view path, const boost::json::value& body,
                                 const Headers& headers) {
  Headers h = headers;
  if (!find_header(h, "Content-Type")) h.emplace_back("Content-Type", "application/json");
  co_return co_await request(Method::Post, path, json::write(body), h);
}

void Client::close() {
  for (auto& w : state_->conns)
    if (auto c = w.lock(); c && c->owner == state_.get() && !c->pooled) c->close();
  state_->conns.clear();
}

Task<Response> fetch(Method method, std::string_view url, std::optional<std::string> body,
                     const Headers& headers, ClientOptions options) {
  Url u = parse_url(url);
  co_return co_await send(method, u, u.target, {}, headers, std::move(body), options, {});
}

Task<std::variant<Response, ClientError>> try_fetch(Method method, std::string_view url,
                                                    std::optional<std::string> body, const Headers& headers,
                                                    ClientOptions options) {
  Url u = parse_url(url);
  auto got = co_await send_or_fail(method, u, u.target, {}, headers, std::move(body), options, {});
  if (auto* response = std::get_if<Response>(&got)) co_return std::move(*response);
  const Failed& failed = std::get<Failed>(got);
  if (!failed.client_error()) failed.raise();
  co_return failed.as_client_error();
}

}  // namespace platform::http
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
