#include "platform/http/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <list>
#include <optional>

#include "platform/http/wire.ipp"
#include "platform/process/cloexec.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace platform::http {

namespace {

// Bodies are sent as they are flushed once this much is held.
constexpr std::size_t kFlushThreshold = 64u << 10;
// A request body the handler left unread is read and dropped up to this size to keep the connection;
// beyond it the connection is closed.
constexpr std::size_t kDrainLimit = 1u << 20;
// What a closing connection reads and drops at most of what its client still sends (see `linger`): past a
// refused body of the largest size a client might still send whole (the body limit and more besides).
constexpr std::size_t kLingerBytes = 256u << 20;

// How long a closing connection's client may go on sending (see `linger`).
struct LingerBounds {
  std::int64_t idle_ms;   // without a byte
  std::int64_t total_ms;  // in all
};

bool clean_field(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The fields every answer of a server carries (ListenOptions::answer_fields), written out once, and their
// names, which a handler's own fields may not repeat.
struct AnswerFields {
  std::string text;
  std::vector<std::string> names;

  explicit AnswerFields(const Headers& fields) {
    for (const auto& [name, value] : fields) {
      if (!valid_field_name(name) || !clean_field(value)) continue;
      text.append(name).append(": ").append(value).append("\r\n");
      names.push_back(name);
    }
  }
  bool has(std::string_view name) const {
    for (const auto& n : names)
      if (iequals(n, name)) return true;
    return false;
  }
  // These fields and `more` (those of a name already here left out).
  AnswerFields with(const Headers& more) const {
    AnswerFields out = *this;
    for (const auto& [name, value] : more) {
      if (!valid_field_name(name) || !clean_field(value) || out.has(name)) continue;
      out.text.append(name).append(": ").append(value).append("\r\n");
      out.names.push_back(name);
    }
    return out;
  }
};

// Writes all buffers; a failure is raised as HttpError (cancel as CancelledError).
template <class Buffers>
Task<void> write_all(tcp::socket& sock, const Buffers& bufs) {
  error_code ec;
  co_await asio::async_write(sock, bufs, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw CancelledError();
  if (ec) throw HttpError("writing the response failed: " + ec.message());
}

}  // namespace

// ---- request ----

// What a connection's requests and responses share: the socket, the header time-out and the watch for a
// streaming client that went away. Shared with the timer and the watch so they never outlive it.
struct ConnCtl {
  explicit ConnCtl(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer timer;
  asio::cancellation_signal cancel;  // ends the connection's task
  std::shared_ptr<asio::cancellation_signal> watch_stop;
  bool body_done = false;  // the current request's body has been read to its end
  // Reading the current request's body failed (broken framing, too large, ended early): what follows it on
  // the connection cannot be framed, so the answer says "Connection: close".
  bool body_failed = false;
  bool responding = false;
  bool peer_gone = false;
  bool trusted = false;         // a handler vouched for the client (ServerResponse::trust)
  bool awaiting_header = true;  // admitted or kept alive, no request header read yet
  bool answered = false;        // the current request has had its whole answer (the server's or a handler's)
  bool lingering = false;       // answered and closing: dropping what the client still sends (`linger`)
  // Why the connection's task was cancelled while it lingered, when the server itself decided it (the
  // connection limit's room-making); otherwise a cancel is the server stopping.
  std::optional<LingerCutCause> cancelled_for;
  std::string peer_address;  // the peer's numeric address, read once the connection is served

  // Closes the socket's pending reads once `ms` have passed (0: never).
  void arm(std::int64_t ms, std::shared_ptr<ConnCtl> self) {
    if (ms <= 0) return;
    timer.expires_after(std::chrono::milliseconds(ms));
    timer.async_wait([self = std::move(self)](const error_code& ec) {
      if (ec) return;
      error_code ignored;
      self->sock.cancel(ignored);
    });
  }
  void disarm() { timer.cancel(); }

  // A response streams: from now on a close of the client's side ends the connection.
  void watch(const std::shared_ptr<ConnCtl>& self) {
    if (watch_stop || !body_done || !responding) return;
    watch_stop = std::make_shared<asio::cancellation_signal>();
    // The signal lives as long as the watch's completion, which holds it.
    auto signal = watch_stop;
    asio::co_spawn(sock.get_executor(), watch_peer(self),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  }
  void stop_watch() {
    if (!watch_stop) return;
    watch_stop->emit(asio::cancellation_type::terminal);
    watch_stop.reset();
  }

  static Task<void> watch_peer(std::shared_ptr<ConnCtl> self) {
    error_code ec;
    co_await self->sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !self->responding) co_return;
    char byte;
    ssize_t n = ::recv(self->sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Bytes waiting are the client's next request; only an end or an error means it left.
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) co_return;
    self->peer_gone = true;
    self->cancel.emit(asio::cancellation_type::terminal);
  }
};

struct ServerRequest::Impl {
  Impl(ConnCtl& c, beast::flat_buffer& b, bhttp::request_parser<bhttp::buffer_body>& p)
      : ctl(c), sock(c.sock), buffer(b), parser(p) {}
  ConnCtl& ctl;
  tcp::socket& sock;
  beast::flat_buffer& buffer;
  bhttp::request_parser<bhttp::buffer_body>& parser;
  ServerResponse::Impl* response = nullptr;
  Method method = Method::Get;
  Headers headers;
  std::size_t body_read = 0;
  // The most of the body anyone reads (kMaxBodyBytes or a reader's lower limit), also the parser's bound on
  // declared chunk sizes.
  std::size_t body_limit = kMaxBodyBytes;
  // The target's origin form and authority when the request line holds an absolute-form target.
  std::optional<AbsoluteTarget> absolute;
  bool expect_continue = false;
  bool failed = false;  // a read failed: the connection cannot carry another request

  // Whether what is left of the body can be read and dropped after the answer, so the connection carries
  // another request (see `drain`): a length known, and no more than kDrainLimit of it still to come. A body
  // its client holds back until it is told to go on (Expect: 100-continue), and was never told, is not
  // coming: the request ends as one whose body is left unread.
  bool drainable() const {
    if (failed) return false;
    if (parser.is_done()) return true;
    if (expect_continue && body_read == 0) return false;
    auto length = parser.content_length();
    return length && *length - std::min<std::uint64_t>(*length, body_read) <= kDrainLimit;
  }
};

// ---- response ----

struct ServerResponse::Impl {
  // `head_buffer` and `out_buffer` belong to the connection, so their capacity carries over between requests.
  Impl(ConnCtl& c, const std::shared_ptr<ConnCtl>& self, const AnswerFields& fields, std::string& head_buffer,
       std::string& out_buffer)
      : ctl(c), ctl_ptr(self), sock(c.sock), answer_fields(fields), head(head_buffer), out(out_buffer) {
    head.clear();
    out.clear();
  }
  ConnCtl& ctl;
  const std::shared_ptr<ConnCtl>& ctl_ptr;
  tcp::socket& sock;
  const AnswerFields& answer_fields;
  const ServerRequest::Impl* request = nullptr;
  unsigned version = 11;
  bool head_request = false;
  bool keep_alive = true;

  bool head_written = false;  // write_head called (or implied)
  bool head_sent = false;     // status line and fields on the wire
  bool ended = false;
  bool chunked = false;
  bool no_body = false;         // HEAD, 1xx, 204, 304
  bool status_has_body = true;  // not 1xx, 204 or 304: a GET would carry a body
  // Body bytes a HEAD response's handler wrote: the length the GET answer would announce.
  std::uint64_t head_body_bytes = 0;
  bool head_streams = false;  // the GET answer would have gone out before its end (chunked)
  std::optional<std::uint64_t> declared_length;
  std::uint64_t body_sent = 0;
  bool has_connection_close = false;
  // Where the handler's own Connection field (other than "close") sits in `head`, to be replaced when the
  // connection must close after all.
  std::size_t connection_at = std::string::npos, connection_len = 0;
  std::string& head;  // status line and fields, without the final empty line
  std::string& out;   // body bytes held

  void set_head(int code, std::string_view reason, const Headers& headers) {
    head_written = true;
    head.clear();
    head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(code)).append(" ");
    head.append(clean_field(reason) ? reason : std::string_view("Unknown")).append("\r\n");
    status_has_body = !((code >= 100 && code < 200) || code == 204 || code == 304);
    no_body = head_request || !status_has_body;
    for (const auto& [name, value] : headers) {
      if (name.empty() || !clean_field(name) || !clean_field(value) || name.find(':') != std::string::npos ||
          answer_fields.has(name))
        continue;
      if (iequals(name, "Content-Length")) {
        std::uint64_t n = 0;
        bool ok = !value.empty();
        for (char c : value) {
          if (c < '0' || c > '9') ok = false;
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!ok) continue;
        declared_length = n;
      } else if (iequals(name, "Transfer-Encoding")) {
        // The server frames bodies itself.
        continue;
      } else if (iequals(name, "Connection")) {
        if (iequals(value, "close")) {
          has_connection_close = true;
          keep_alive = false;
        } else if (connection_at == std::string::npos) {
          connection_at = head.size();
          connection_len = name.size() + 2 + value.size() + 2;
        } else {
          continue;  // one Connection field is enough
        }
      }
      head.append(name).append(": ").append(value).append("\r\n");
    }
    head.append(answer_fields.text);
  }

  // Chooses the framing once the head goes out. `at_end`: the whole body is in `out`.
  void frame(bool at_end) {
    if (!head_written) set_head(200, "OK", {});
    if (no_body) {
      out.clear();
      // A HEAD answer flushed before its end ends the connection's task (see `flush`).
      if (head_request && !at_end) keep_alive = false;
      // A HEAD answer carries the fields the GET answer would: its length, or the chunked framing of a
      // response that streams (whose connection then closes, since the handler may never end).
      if (head_request && status_has_body && !declared_length) {
        if (at_end && !head_streams) {
          head.append("Content-Length: ").append(std::to_string(head_body_bytes)).append("\r\n");
        } else {
          if (version >= 11) head.append("Transfer-Encoding: chunked\r\n");
          if (version < 11 || !at_end) keep_alive = false;
        }
      }
    } else if (declared_length) {
      // The handler announced the length itself.
    } else if (at_end) {
      head.append("Content-Length: ").append(std::to_string(out.size())).append("\r\n");
      declared_length = out.size();
    } else if (version >= 11) {
      head.append("Transfer-Encoding: chunked\r\n");
      chunked = true;
    } else {
      keep_alive = false;  // HTTP/1.0 without a length: the end of the body is the end of the connection
    }
    // Whenever the connection will end after this answer, the answer says so: a client that pooled it
    // would otherwise send its next request into the close.
    if (ctl.body_failed || (request && !request->drainable())) keep_alive = false;
    if (!keep_alive && !has_connection_close) {
      if (connection_at != std::string::npos) {
        head.replace(connection_at, connection_len, "Connection: close\r\n");
      } else {
        head.append("Connection: close\r\n");
      }
    }
    head.append("\r\n");
  }

  // Sends the head (first time), the held body bytes and `extra` after them, framed as chosen.
  Task<void> send(bool at_end, std::string_view extra = {}) {
    // Head, chunk size line, body, extra, chunk end, last chunk: one gathered write (unused slots stay
    // empty).
    std::array<asio::const_buffer, 6> bufs{};
    std::size_t used = 0;
    bool first = !head_sent;
    if (first) {
      frame(at_end && extra.empty());
      bufs[used++] = asio::buffer(head);
      head_sent = true;
    }
    if (no_body) extra = {};
    if (declared_length) {
      // Never send more than announced.
      std::uint64_t room = *declared_length > body_sent ? *declared_length - body_sent : 0;
      if (out.size() > room) out.resize(room);
      room -= out.size();
      if (extra.size() > room) extra = extra.substr(0, room);
    }
    std::size_t body = out.size() + extra.size();
    char size_line[32];
    bool chunk = chunked && body > 0;
    if (chunk) {
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body);
      bufs[used++] = asio::buffer(size_line, static_cast<std::size_t>(n));
    }
    if (!out.empty()) bufs[used++] = asio::buffer(out);
    if (!extra.empty()) bufs[used++] = asio::buffer(extra.data(), extra.size());
    if (chunk) bufs[used++] = asio::buffer("\r\n", 2);
    if (at_end && chunked) bufs[used++] = asio::buffer("0\r\n\r\n", 5);
    if (used > 0) co_await write_all(sock, bufs);
    body_sent += body;
    out.clear();
    if (first) head.clear();
    if (at_end && declared_length && body_sent < *declared_length) keep_alive = false;
  }

  Task<void> write(std::string_view bytes) {
    if (ended) co_return;
    if (!head_written) set_head(200, "OK", {});
    if (no_body) {
      if (head_request && !head_sent) {
        head_body_bytes += bytes.size();
        if (head_body_bytes >= kFlushThreshold) head_streams = true;
      }
      co_return;
    }
    if (out.size() + bytes.size() >= kFlushThreshold) {
      co_await send(false, bytes);  // large pieces go out without a copy
    } else {
      out.append(bytes);
    }
  }
  Task<void> flush() {
    if (ended) co_return;
    if (!head_sent || !out.empty()) co_await send(false);
    if (head_request) {
      // A HEAD answer is whole once its head is out; a handler that streams would otherwise hold the
      // connection for a body nobody reads. Its task ends as if the client had left.
      ended = true;
      asio::post(sock.get_executor(), [c = ctl_ptr] {
        c->peer_gone = true;
        c->cancel.emit(asio::cancellation_type::terminal);
      });
      co_return;
    }
    ctl.watch(ctl_ptr);
  }
  Task<void> end() {
    if (ended) co_return;
    ended = true;
    co_await send(true);
  }
};

Method ServerRequest::method() const { return impl_->method; }
std::string_view ServerRequest::target() const {
  if (impl_->absolute) return impl_->absolute->origin_form;
  auto t = impl_->parser.get().target();
  return {t.data(), t.size()};
}
std::optional<std::string_view> ServerRequest::target_authority() const {
  if (!impl_->absolute) return std::nullopt;
  return impl_->absolute->authority;
}
const Headers& ServerRequest::headers() const { return impl_->headers; }
std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  return find_header(impl_->headers, name);
}
unsigned ServerRequest::version() const { return impl_->parser.get().version(); }
std::string_view ServerRequest::peer_address() const { return impl_->ctl.peer_address; }
std::optional<std::uint64_t> ServerRequest::content_length() const {
  auto n = impl_->parser.content_length();
  if (!n) return std::nullopt;
  return *n;
}

Task<std::string> ServerRequest::read_raw(std::size_t max) {
  std::string out;
  out.resize(max);  // callers asking for more than they get pay for it: read_all reads through read_raw_into
  std::size_t n = co_await read_raw_into(out.data(), max);
  out.resize(n);
  co_return out;
}

void ServerRequest::expect_at_most(std::size_t limit) {
  Impl& r = *impl_;
  if (r.body_read > 0 || r.failed) return;
  if (auto length = content_length(); length && *length > limit) {
    // read_all refuses it unread; what is left of it on the connection cannot be skipped.
    r.failed = true;
    r.ctl.body_failed = true;
    return;
  }
  if (limit >= r.body_limit) return;
  r.body_limit = limit;
  r.parser.body_limit(limit);
}

namespace {

// The client closed or reset its side in the middle of the body.
bool early_end(const error_code& ec) {
  return ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// The failure a body read that ended with `ec` raises.
[[noreturn]] void raise_body_failure(const error_code& ec, std::size_t limit) {
  if (ec == asio::error::operation_aborted) throw CancelledError();
  // A declared size (a chunk's size line) past the limit is refused before its bytes come.
  if (ec == bhttp::error::body_limit) throw BodyTooLarge(limit);
  if (early_end(ec)) throw BodyIncomplete("the request body ended early: " + ec.message());
  // The parser's own refusals are the message's fault.
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_chunk).category())
    throw MalformedBody("reading the request body failed: " + ec.message());
  throw HttpError("reading the request body failed: " + ec.message());
}

}  // namespace

Task<std::size_t> ServerRequest::read_raw_into(char* dst, std::size_t max) {
  Impl& r = *impl_;
  if (r.expect_continue) {
    r.expect_continue = false;
    if (r.response && !r.response->head_sent) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await write_all(r.sock, asio::buffer(kContinue, sizeof kContinue - 1));
    }
  }
  for (;;) {
    if (r.parser.is_done() || r.failed) {
      r.ctl.body_done = !r.failed;
      co_return 0;
    }
    auto& body = r.parser.get().body();
    body.data = dst;
    body.size = max;
    error_code ec = co_await wire::pump(r.sock, r.buffer, r.parser, wire::Until::Body, kMaxHeaderBytes);
    std::size_t n = max - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      r.failed = true;
      r.ctl.body_failed = true;
      raise_body_failure(ec, r.body_limit);
    }
    r.body_read += n;
    if (r.body_read > r.body_limit) {
      r.failed = true;
      r.ctl.body_failed = true;
      throw BodyTooLarge(r.body_limit);
    }
    if (r.parser.is_done()) r.ctl.body_done = true;
    if (n > 0) co_return n;
  }
}

bool ServerResponse::head_written() const { return impl_->head_written; }

void ServerResponse::trust() { impl_->ctl.trusted = true; }
bool ServerResponse::ended() const { return impl_->ended; }
void ServerResponse::write_head(int code, std::string_view reason, const Headers& headers) {
  if (impl_->head_written) return;
  impl_->set_head(code, reason, headers);
}
Task<void> ServerResponse::write(std::string_view bytes) { return impl_->write(bytes); }
Task<void> ServerResponse::flush() { return impl_->flush(); }
Task<void> ServerResponse::end() { return impl_->end(); }

// ---- server ----

struct Server::State {
  State(asio::io_context& ctx, const Headers& fields) : acceptor(ctx), answer_fields(fields) {}
  tcp::acceptor acceptor;
  AnswerFields answer_fields;
  int port = 0;
  std::size_t open_connections = 0;
  ListenOptions options;
  std::size_t max_connections = 0;
};

namespace {

// Answers a request that never reached a handler; the connection then closes.
Task<void> answer_and_close(ConnCtl& ctl, std::string_view status, const AnswerFields& fields) {
  std::string text = "HTTP/1.1 ";
  text.append(status).append("\r\n").append(fields.text);
  text.append("Content-Length: 0\r\nConnection: close\r\n\r\n");
  error_code ec;
  co_await asio::async_write(ctl.sock, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  ctl.answered = !ec;
}

// What is read at most of a request header past kMaxHeaderBytes, besides what is held, to find the fields
// its refusal answers (an Origin after a long target or a long field); and the longest field line of it
// taken.
constexpr std::size_t kOversizedHeaderScan = 1u << 20;
constexpr std::size_t kOversizedFieldLine = 8u << 10;

// The fields of a request whose header passed kMaxHeaderBytes, as far as they can be told: those the parser
// took before it stopped, then the whole field lines (up to kOversizedFieldLine each, kMaxHeaderBytes in
// all) of what is held and, when `read_on`, of what the client still sends of its header, up to its end,
// kOversizedHeaderScan more and the header's time bound (the connection's timer, armed for the header, cuts
// a read that waits). What is read is dropped; what follows is left to the lingering close.
Task<Headers> oversized_header_fields(ConnCtl& ctl, beast::flat_buffer& buffer,
                                      const bhttp::request_parser<bhttp::buffer_body>& parser, bool read_on) {
  Headers fields;
  std::size_t kept = 0;
  for (const auto& field : parser.get()) {
    auto n = field.name_string();
    auto v = field.value();
    fields.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
    kept += n.size() + v.size();
  }
  std::string line;
  bool overlong = false;
  // The parser takes the request line and whole fields as they come; a request line it took has a target.
  bool request_line = parser.get().target().empty();
  // Takes `bytes` line by line; true once the header's empty line has come.
  auto scan = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      auto end = bytes.find('\n');
      std::string_view piece = bytes.substr(0, end);
      if (line.size() + piece.size() <= kOversizedFieldLine) {
        line.append(piece);
      } else {
        overlong = true;
      }
      if (end == std::string_view::npos) return false;
      bytes.remove_prefix(end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() && !overlong && !request_line) return true;
      if (request_line) {
        request_line = line.empty() && !overlong;  // empty lines before the request line are passed over
      } else if (!overlong && line.front() != ' ' && line.front() != '\t') {
        auto colon = line.find(':');
        std::string_view name = std::string_view(line).substr(0, colon == std::string::npos ? 0 : colon);
        if (valid_field_name(name) && kept + line.size() <= kMaxHeaderBytes) {
          std::string_view value = std::string_view(line).substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
          fields.emplace_back(std::string(name), std::string(value));
          kept += line.size();
        }
      }
      line.clear();
      overlong = false;
    }
    return false;
  };
  auto take = [&] {
    auto held = buffer.data();
    bool ended = scan(std::string_view(static_cast<const char*>(held.data()), held.size()));
    buffer.consume(buffer.size());
    return ended;
  };
  bool ended = take();
  const auto deadline = ctl.timer.expiry();
  std::size_t scanned = 0;
  while (read_on && !ended && scanned < kOversizedHeaderScan && std::chrono::steady_clock::now() < deadline) {
    error_code ec;
    std::size_t n = co_await ctl.sock.async_read_some(
        buffer.prepare(std::min(wire::kReadSize, kOversizedHeaderScan - scanned)),
        asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    scanned += n;
    if (ec) break;
    ended = take();
  }
  co_return fields;
}

// Whether bytes of the client wait on the socket: a loop that ran late (a busy machine) sees its idle timer
// and the client's next bytes at once, and the client was not silent.
bool client_still_sending(tcp::socket& sock) {
  error_code ec;
  return sock.available(ec) > 0 && !ec;
}

// The clock of a lingering close (see `linger`): armed once, not at every read. The reads only note the
// time of the last byte; when the timer fires it looks at that time and, when a byte came since it was set,
// sets itself for the rest of the idle bound from that byte (as long as the total bound allows). Only a
// client silent for the whole idle bound, or the total bound, makes it cut the connection.
struct LingerClock {
  using clock = std::chrono::steady_clock;
  clock::time_point last_byte;
  clock::time_point deadline;
  std::chrono::milliseconds idle;
  bool cut = false;                             // a bound has passed (or the lingering ended): the reads stop
  LingerCutCause cause = LingerCutCause::Idle;  // which bound, once cut

  LingerClock(std::int64_t idle_ms, std::int64_t total_ms)
      : last_byte(clock::now()),
        deadline(last_byte + std::chrono::milliseconds(total_ms)),
        idle(std::chrono::milliseconds(idle_ms)) {}

  static void arm(const std::shared_ptr<ConnCtl>& ctl, const std::shared_ptr<LingerClock>& self) {
    ctl->timer.expires_at(std::min(self->last_byte + self->idle, self->deadline));
    ctl->timer.async_wait([ctl, self](const error_code& ec) {
      if (ec || self->cut) return;
      const auto now = clock::now();
      if (now < self->deadline && now - self->last_byte < self->idle) {
        arm(ctl, self);
      } else if (now < self->deadline && client_still_sending(ctl->sock)) {
        // The loop ran late (a busy machine) and sees the timer and the client's next bytes at once: the
        // client was not silent.
        self->last_byte = now;
        arm(ctl, self);
      } else {
        self->cut = true;
        self->cause = now < self->deadline ? LingerCutCause::Idle : LingerCutCause::Total;
        error_code ignored;
        ctl->sock.cancel(ignored);
      }
    });
  }
};

// Closes a connection whose client may still be sending (a body refused unread, a request cut short by its
// refusal), once its answer is out. Closing a socket with unread bytes resets the connection, and a client
// that writes its whole request before it reads (most do) then meets the reset and never the answer. So the
// sending side is shut (the client reads the answer and then its end), and what the client still sends is
// read and dropped until it closes its side. A client that keeps sending keeps the connection, however slow
// it is; one that sends nothing for `bounds.idle_ms` is cut, and none is kept past `bounds.total_ms` or
// kLingerBytes. It waits on the loop like any read; a cancel of the connection ends it. Hands back why it
// cut the connection, or nothing when the client closed (or reset) its side first.
Task<std::optional<LingerCut>> linger(const std::shared_ptr<ConnCtl>& ctl, beast::flat_buffer& buffer,
                                      LingerBounds bounds) {
  error_code ec;
  ctl->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || bounds.idle_ms <= 0 || bounds.total_ms <= 0) co_return std::nullopt;
  ctl->lingering = true;
  auto watch = std::make_shared<LingerClock>(bounds.idle_ms, bounds.total_ms);
  const auto started = watch->last_byte;
  LingerClock::arm(ctl, watch);
  std::size_t dropped = buffer.size();
  buffer.consume(buffer.size());
  LingerCut cut;
  std::optional<LingerCutCause> cause;
  // The timer cancels a read that waits; a cancel that comes between two reads cancels nothing, so the loop
  // also looks at what the clock decided.
  for (;;) {
    if (dropped > kLingerBytes) {
      cause = LingerCutCause::Bytes;
    } else if (watch->cut) {
      cause = watch->cause;
    } else if (PLATFORM_CANCELLATION_REQUESTED()) {
      cause = ctl->cancelled_for.value_or(LingerCutCause::Stopped);
    }
    if (cause) break;
    std::size_t n = co_await ctl->sock.async_read_some(buffer.prepare(wire::kReadSize),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      watch->last_byte = LingerClock::clock::now();
      dropped += n;
    }
    // The client closed or reset its side: nothing is left to cut.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
    if (ec && ec != asio::error::operation_aborted) {
      cause = LingerCutCause::Failed;
      cut.error = ec.message();
      break;
    }
    if (watch->last_byte >= watch->deadline) {
      cause = LingerCutCause::Total;
      break;
    }
  }
  watch->cut = true;  // a timer that fired meanwhile sets itself no more
  ctl->disarm();
  if (!cause) co_return std::nullopt;
  const auto now = LingerClock::clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  cut.cause = *cause;
  cut.peer_address = ctl->peer_address;
  cut.lingered_ms = ms(now - started);
  cut.silent_ms = ms(now - watch->last_byte);
  cut.dropped = dropped;
  co_return cut;
}

// Reads and drops the rest of a request body the handler left; false when the connection must close (a
// body past kDrainLimit, or one whose framing broke: the connection then lingers, see `linger`).
Task<bool> drain(ServerRequest& req, ServerRequest::Impl& impl) {
  std::size_t dropped = 0;
  while (!impl.parser.is_done()) {
    if (impl.failed) co_return false;
    std::string piece;
    try {  // caught by hand: only the body's own failures, never a cancel
      piece = co_await req.read_some(65536);
    } catch (const HttpError&) {
      co_return false;
    }
    if (piece.empty()) break;
    dropped += piece.size();
    if (dropped > kDrainLimit) co_return false;
  }
  co_return !impl.failed;
}

// Ends a response that a cancel interrupted: a chunked stream gets its last chunk so the client sees a
// proper end. Bounded, since the client may not be reading.
Task<void> finish_interrupted(ServerResponse::Impl& resp) {
  if (!resp.head_sent || resp.ended || !resp.chunked) co_return;
  resp.ended = true;
  co_await with_timeout_void(1000, [&resp]() -> Task<void> {
    resp.out.clear();
    co_await write_all(resp.sock, asio::buffer("0\r\n\r\n", 5));
  });
}

// RFC 9112: a request body is framed by "chunked" as the last transfer coding, or not by Transfer-Encoding
// at all. The status for a request to refuse, or nothing.
std::optional<std::string_view> refuse_transfer_encoding(const Headers& headers) {
  bool seen = false;
  std::string_view last;
  bool others = false;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      if (seen && iequals(last, "chunked")) return "400 Bad Request";  // chunked applied twice
      if (seen) others = true;
      seen = true;
      last = coding;
    }
  }
  if (!seen) return std::nullopt;
  if (!iequals(last, "chunked")) return "400 Bad Request";
  if (others) return "501 Not Implemented";  // codings this server cannot decode
  return std::nullopt;
}

// Several Host fields, or one that is no host[:port], make a request invalid (RFC 9112); so does none in an
// HTTP/1.1 request (checked by the caller).
bool bad_host(const Headers& headers) {
  int count = 0;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "Host")) continue;
    if (++count > 1 || !split_host(value)) return true;
  }
  return false;
}

bool quiet_end(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == bhttp::error::partial_message;
}

Task<void> serve_requests(std::shared_ptr<ConnCtl> ctl, std::shared_ptr<RequestHandler> handler,
                          std::shared_ptr<Server::State> state) {
  tcp::socket& sock = ctl->sock;
  beast::flat_buffer buffer;
  std::string head_buffer, out_buffer;
  // The fields the current request's answers carry besides the server's own (ListenOptions::request_fields),
  // held as long as its response.
  std::optional<AnswerFields> request_fields;
  std::optional<ServerResponse::Impl> current;
  // The current request's parser (kept past the loop: whether the request was read to its end).
  std::optional<bhttp::request_parser<bhttp::buffer_body>> current_parser;
  // Caught by hand: a cancelled answer is ended and the watch disarmed on a cancel too.
  std::exception_ptr error;
  bool first = true;
  try {
    {
      error_code ec;
      auto peer = sock.remote_endpoint(ec);
      if (!ec) ctl->peer_address = peer.address().to_string();
    }
    if (state->options.admit) {
      error_code ec;
      auto local = sock.local_endpoint(ec);
      auto peer = ec ? tcp::endpoint{} : sock.remote_endpoint(ec);
      ConnectionEnds ends{local.address().to_string(), local.port(), peer.address().to_string(), peer.port()};
      if (ec || !co_await state->options.admit(ends)) {
        sock.close(ec);
        co_return;
      }
    }
    for (;;) {
      current.reset();
      request_fields.reset();
      ctl->body_done = false;
      ctl->body_failed = false;
      ctl->answered = false;
      auto& parser = current_parser.emplace();
      parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
      parser.body_limit(boost::none);  // enforced while the handler reads
      bool waiting = !first && buffer.size() == 0;
      const std::int64_t header_ms =
          waiting ? state->options.idle_timeout_ms : state->options.header_timeout_ms;
      ctl->arm(header_ms, ctl);
      first = false;
      ctl->awaiting_header = true;
      error_code ec = co_await wire::pump(sock, buffer, parser, wire::Until::Header, kMaxHeaderBytes,
                                          wire::check_request_line);
      ctl->awaiting_header = false;
      if (ec == bhttp::error::header_limit) {
        // Refused like every other request, with the fields the request calls for, as far as its fields can
        // be told (read on within the header's time bound).
        const AnswerFields* fields = &state->answer_fields;
        if (state->options.request_fields) {
          Headers seen = co_await oversized_header_fields(*ctl, buffer, parser, header_ms > 0);
          if (auto more = state->options.request_fields(seen); !more.empty())
            fields = &request_fields.emplace(state->answer_fields.with(more));
        }
        ctl->disarm();
        co_await answer_and_close(*ctl, "431 Request Header Fields Too Large", *fields);
        break;
      }
      ctl->disarm();
      if (ec) {
        if (!quiet_end(ec)) {
          co_await answer_and_close(*ctl, "400 Bad Request", state->answer_fields);
        }
        break;
      }
      auto& msg = parser.get();
      auto method_sv = msg.method_string();
      auto method = parse_method(std::string_view(method_sv.data(), method_sv.size()));
      if (!method) {
        co_await answer_and_close(*ctl, "501 Not Implemented", state->answer_fields);
        break;
      }
      ServerRequest::Impl req_impl(*ctl, buffer, parser);
      req_impl.method = *method;
      req_impl.headers.reserve(8);
      for (const auto& field : msg) {
        auto n = field.name_string();
        auto v = field.value();
        req_impl.headers.emplace_back(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
      }
      // From here on every answer to this request, the server's refusals included, carries the fields the
      // request calls for.
      const AnswerFields* fields = &state->answer_fields;
      if (state->options.request_fields) {
        if (auto more = state->options.request_fields(req_impl.headers); !more.empty())
          fields = &request_fields.emplace(state->answer_fields.with(more));
      }
      if (auto refused = refuse_transfer_encoding(req_impl.headers)) {
        co_await answer_and_close(*ctl, *refused, *fields);
        break;
      }
      if (bad_host(req_impl.headers) || (msg.version() >= 11 && !find_header(req_impl.headers, "Host"))) {
        co_await answer_and_close(*ctl, "400 Bad Request", *fields);
        break;
      }
      {
        auto target = msg.target();
        std::string_view text(target.data(), target.size());
        req_impl.absolute = split_absolute_target(text);
        // "scheme://..." that is no http(s) URI with a valid authority.
        if (!req_impl.absolute && !text.starts_with('/') && text.find("://") != std::string_view::npos) {
          co_await answer_and_close(*ctl, "400 Bad Request", *fields);
          break;
        }
      }
      // Declared sizes (a chunk's size line) past the limit are refused as they are read; a Content-Length
      // past it was seen with the header, and is left to the handler.
      parser.body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
      if (auto expect = find_header(req_impl.headers, "Expect"); expect && iequals(*expect, "100-continue"))
        req_impl.expect_continue = msg.version() >= 11;
      ctl->body_done = parser.is_done();
      current.emplace(*ctl, ctl, *fields, head_buffer, out_buffer);
      ServerResponse::Impl& resp_impl = *current;
      resp_impl.version = msg.version() == 10 ? 10 : 11;
      resp_impl.head_request = *method == Method::Head;
      resp_impl.keep_alive = parser.keep_alive();
      req_impl.response = &resp_impl;
      resp_impl.request = &req_impl;

      ServerRequest req(req_impl);
      ServerResponse resp(resp_impl);
      ctl->responding = true;
      co_await (*handler)(req, resp);
      co_await resp.end();
      ctl->answered = true;
      ctl->responding = false;
      ctl->stop_watch();
      if (!resp_impl.keep_alive) break;
      if (out_buffer.capacity() > 4 * kFlushThreshold) std::string().swap(out_buffer);
      if (!parser.is_done() && !co_await drain(req, req_impl)) break;
    }
  } catch (...) {
    // By hand: a cancel too finishes the interrupted answer and closes the socket before it goes on.
    error = std::current_exception();
  }
  ctl->responding = false;
  ctl->stop_watch();
  ctl->disarm();
  if (error && is_cancellation(error) && current && !ctl->peer_gone) {
    ServerResponse::Impl* resp = &*current;
    PLATFORM_SHIELDED([resp]() -> Task<void> {
      try {
        co_await finish_interrupted(*resp);
      } catch (...) {
      }
    });
  }
  // An answered request that was not read to its end (or bytes after it) leaves its client sending.
  bool unread = current_parser && (!current_parser->is_done() || buffer.size() > 0);
  std::optional<LingerCut> cut;
  if (ctl->answered && unread && !ctl->peer_gone && !error && !PLATFORM_CANCELLATION_REQUESTED())
    cut = co_await linger(ctl, buffer, {state->options.linger_idle_ms, state->options.linger_total_ms});
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  if (cut && state->options.linger_cut)
    asio::co_spawn(sock.get_executor(), state->options.linger_cut(std::move(*cut)), asio::detached);
  // A failed handler ends only this connection; so does a client that left while its response streamed.
  // A cancel from outside ends the task as a cancel.
  if (error && is_cancellation(error) && !ctl->peer_gone) std::rethrow_exception(error);
}

std::size_t derived_connection_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 65536;
  auto soft = static_cast<std::size_t>(lim.rlim_cur);
  // Room for the process's files, pipes, outgoing connections and the accept itself.
  return soft > 256 ? soft - 128 : std::max<std::size_t>(soft / 2, 1);
}

// A connection past the limit: told so at once (the write goes to a fresh socket's empty send buffer, so it
// cannot block) and closed.
void refuse_busy(tcp::socket& sock, const AnswerFields& fields) {
  std::string busy = "HTTP/1.1 503 Service Unavailable\r\n";
  busy.append(fields.text).append("Content-Length: 0\r\nConnection: close\r\n\r\n");
  error_code ec;
  sock.non_blocking(true, ec);
  sock.send(asio::buffer(busy), 0, ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// Whether a new connection may be served: within the limit and, when a trusted share is kept, within the
// untrusted connections' part of it. Otherwise the oldest untrusted connection still waiting for a request
// header, or when none waits the oldest one lingering after its last answer, is ended to make room (idle
// clients cannot keep out new ones, and never the trusted ones); false when there is none.
bool make_room(Server::State& state, const std::list<std::shared_ptr<ConnCtl>>& conns) {
  const std::size_t max = state.max_connections;
  const std::size_t share =
      std::min<std::size_t>(max * std::min(state.options.trusted_share_percent, 100u) / 100, max);
  bool full = state.open_connections >= max;
  if (!full && share == 0) return true;
  if (!full && state.open_connections < max - share) return true;
  if (!full) {
    std::size_t untrusted = 0;
    for (const auto& c : conns) untrusted += c->trusted ? 0 : 1;
    if (untrusted < max - share) return true;
  }
  if (share == 0) return false;
  // A client still waiting to send a request header goes first: a lingering one is still sending the body
  // its answer refused, and is cut only when no connection waits for a header.
  ConnCtl* chosen = nullptr;
  for (const auto& c : conns) {
    if (!c->trusted && c->awaiting_header && !c->lingering) {
      chosen = c.get();
      break;
    }
    if (c->lingering && !chosen) chosen = c.get();
  }
  if (!chosen) return false;
  ConnCtl& c = *chosen;
  c.awaiting_header = false;
  if (c.lingering) c.cancelled_for = LingerCutCause::Room;
  c.lingering = false;
  c.cancel.emit(asio::cancellation_type::terminal);
  return true;
}

}  // namespace

std::string linger_cut_text(const LingerCut& cut, std::int64_t idle_ms, std::int64_t total_ms) {
  switch (cut.cause) {
    case LingerCutCause::Idle:
      return "the client sent nothing for " + std::to_string(idle_ms) + " ms";
    case LingerCutCause::Total:
      return "the client was still sending " + std::to_string(total_ms) + " ms after the answer";
    case LingerCutCause::Bytes:
      return "the client sent more than " + std::to_string(kLingerBytes >> 20) + " MiB after the answer";
    case LingerCutCause::Room:
      return "the connection limit made room for a new connection";
    case LingerCutCause::Failed:
      return "reading the client's bytes failed: " + cut.error;
    case LingerCutCause::Stopped:
      return "the server stopped";
  }
  return "unknown";
}

Server::Server(std::string_view address, ListenOptions options) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) throw AddressError(address);
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (port_text.empty() || port_text.size() > 5) throw AddressError(address);
  for (char c : port_text) {
    if (c < '0' || c > '9') throw AddressError(address);
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) throw AddressError(address);
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) throw AddressError(address);

  state_ = std::make_shared<State>(loop(), options.answer_fields);
  tcp::endpoint ep(addr, static_cast<std::uint16_t>(port));
  auto& acc = state_->acceptor;
  auto os_fail = [&](const char* op) {
    int code = ec.category() == boost::system::system_category() ? ec.value() : EINVAL;
    throw OsError(code, op);
  };
  cloexec::open(acc, ep.protocol(), ec);
  if (ec) os_fail("socket");
  if (options.reuse_address) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (addr.is_v6() && addr.to_v6().is_unspecified())
    acc.set_option(asio::ip::v6_only(!options.dual_stack), ec);
  acc.bind(ep, ec);
  if (ec) os_fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) os_fail("listen");
  state_->port = acc.local_endpoint(ec).port();
  state_->options = options;
  state_->max_connections = options.max_connections ? options.max_connections : derived_connection_limit();
}

Server::~Server() = default;
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;

int Server::port() const { return state_->port; }
std::size_t Server::connections() const { return state_->open_connections; }

void Server::close() {
  error_code ec;
  state_->acceptor.close(ec);
}

Task<void> Server::serve(RequestHandler handler) {
  auto state = state_;
  auto shared_handler = std::make_shared<RequestHandler>(std::move(handler));
  // Each call has its own set of connections, so serving again after a cancel starts afresh. Every
  // connection task has its own cancel, which the watch for a departed streaming client also uses.
  struct Live {
    std::list<std::shared_ptr<ConnCtl>> conns;
    Event changed;
  };
  auto live = std::make_shared<Live>();
  // Caught by hand: the connections are ended on a cancel too.
  std::exception_ptr error;
  try {
    while (state->acceptor.is_open()) {
      error_code ec;
      tcp::socket sock = co_await cloexec::accept(state->acceptor, ec);
      if (ec == asio::error::operation_aborted) {
        co_await check_cancelled();
        if (!state->acceptor.is_open()) break;
        continue;
      }
      if (ec) {
        // Out of descriptors and the like: wait a moment instead of spinning, keep serving.
        if (!state->acceptor.is_open()) break;
        co_await sleep_ms(50);
        continue;
      }
      if (!make_room(*state, live->conns)) {
        refuse_busy(sock, state->answer_fields);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto ctl = std::make_shared<ConnCtl>(std::move(sock));
      auto it = live->conns.insert(live->conns.end(), ctl);
      ++state->open_connections;
      asio::co_spawn(loop(), serve_requests(ctl, shared_handler, state),
                     asio::bind_cancellation_slot(ctl->cancel.slot(), [state, live, it](std::exception_ptr) {
                       --state->open_connections;
                       live->conns.erase(it);
                       live->changed.notify_all();
                     }));
    }
  } catch (...) {
    // By hand: a cancel too cancels the connections and waits for them before it goes on.
    error = std::current_exception();
  }
  PLATFORM_SHIELDED([live]() -> Task<void> {
    for (auto& c : live->conns) c->cancel.emit(asio::cancellation_type::terminal);
    while (!live->conns.empty()) co_await live->changed.wait();
  });
  if (error) std::rethrow_exception(error);
}

}  // namespace platform::http
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
