#pragma once
// The HTTP/1.1 server: a listening socket whose connections each run as one task of the server's task group.
// On a connection requests are read one after another (Beast's parser); the handler gets the method, the raw
// request target, the header fields and a body reader, and answers through a `ServerResponse`, which writes
// the status line with the handler's own reason phrase and the header fields in the order given. The response
// leaves when the handler flushes or ends it (or when the handler returns): a response ended before anything
// was flushed gets a Content-Length; one flushed earlier is sent chunked (HTTP/1.1) or closed at the end
// (HTTP/1.0). Every answer the server writes, a handler's and the refusals it sends itself, carries the
// listen options' answer fields, once. Cancelling `serve` stops accepting, cancels every connection task
// and ends open chunked streams properly before closing their sockets.
//
// A malformed request is answered 400 and its connection closed: fields, chunk headers with their
// extensions and trailers are bounded by kMaxHeaderBytes, a Transfer-Encoding whose last coding is not
// "chunked" is refused, and so are several Host fields or one that is no host[:port], an HTTP/1.1 request
// without Host, a request line that is no "<method> <target> HTTP/<d>.<d>" (as soon as it has ended), and an
// absolute-form target ("scheme://...") that is no http(s) URI with a valid authority. A request body whose
// framing breaks raises MalformedBody, one whose client ends it early BodyIncomplete, and one whose length
// or declared chunk size passes the bound BodyTooLarge (at the size line, before its bytes); after any of
// them the answer says "Connection: close" and the connection ends.
// An answer given before a request's body was asked for, to a client that waits to be told to go on
// (Expect: 100-continue) before it sends it, ends the request as one whose body is left unread: the client
// will not send it, so the answer says "Connection: close" and the connection ends.
// A connection that ends after an answer with its request not read to the end (a refusal above, a body
// refused unread or left by the handler past what the server drains) lingers before it closes: its sending
// side is shut and what the client still sends is dropped until it closes its side, while it goes on
// sending (ListenOptions::linger_idle_ms without a byte, linger_total_ms in all), so a client that writes its
// whole body before reading still reads the answer.
// A HEAD answer carries the header fields the GET answer would (its Content-Length, or the chunked
// framing of one that streams) and no body; one flushed before its end ends the connection's task. Once a
// response streams (flushed before its end, the request body read), a peer that closes its side ends the
// connection's task, so a handler that only waits does not outlive its client.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/common.hpp"

namespace platform::http {

// "host:port" that is no socket address.
class AddressError : public PlatformError {
 public:
  explicit AddressError(std::string_view text)
      : PlatformError("invalid socket address: " + std::string(text)) {}
};

// The two ends of an accepted connection: numeric addresses (IPv6 without brackets) and ports.
struct ConnectionEnds {
  std::string local_address;
  int local_port = 0;
  std::string peer_address;
  int peer_port = 0;
};

// The lingering close's bounds (ListenOptions::linger_idle_ms and linger_total_ms): a client that writes its
// whole body before it reads keeps the connection while it sends at all, however slowly, and never longer
// than the total. A client's writes come seconds apart on a busy machine: Python's httpx, given a body as one
// bytes object, copies what is left of it between two writes, each write fills the socket's buffer, and the
// server reads it at once and then hears nothing until the next copy is done (a 154 MiB body beside eleven
// busy processes on its core: up to 1.7 s between writes, beside thirty up to 3.7 s; more on a machine whose
// memory is busy too). The idle bound leaves such a client room, and one that pauses some seconds between
// its pieces, while one that has fallen silent is still cut well before the total.
inline constexpr std::int64_t kLingerIdleMs = 10000;
inline constexpr std::int64_t kLingerTotalMs = 30000;

// Why the server cut a lingering connection before its client closed its side: its unread bytes make the
// close a reset, so a client still writing meets the reset instead of the answer.
enum class LingerCutCause {
  Idle,     // the client sent nothing for linger_idle_ms
  Total,    // linger_total_ms passed since the answer
  Bytes,    // the client sent past the most a lingering close drops
  Room,     // the connection limit ended it to make room for a new connection
  Failed,   // reading the client's bytes failed (other than the client's own reset)
  Stopped,  // the server stopped serving
};

// One cut lingering connection (ListenOptions::linger_cut).
struct LingerCut {
  LingerCutCause cause = LingerCutCause::Idle;
  std::string peer_address;
  std::int64_t lingered_ms = 0;  // from the answer to the cut
  std::int64_t silent_ms = 0;    // from the client's last byte (or the answer) to the cut
  std::uint64_t dropped = 0;     // what the client sent after its answer, read and dropped
  std::string error;             // Failed: what the read met
};

// What the cause says in a log line: "the client sent nothing for 10000 ms" and the like.
std::string linger_cut_text(const LingerCut& cut, std::int64_t idle_ms, std::int64_t total_ms);

struct ListenOptions {
  bool dual_stack = true;     // an IPv6 wildcard address also accepts IPv4
  bool reuse_address = true;  // SO_REUSEADDR
  // Bound on reading a request's header, from the connection's start or the request's first byte; the
  // connection is closed when it passes. 0: no bound.
  std::int64_t header_timeout_ms = 30000;
  // Bound on a kept-alive connection waiting for its next request (and that request's header); 0: no bound.
  std::int64_t idle_timeout_ms = 60000;
  // Open connections at most; a connection beyond it is answered 503 and closed at once. 0: derived from
  // the process's descriptor limit (the soft limit less a reserve for files, pipes and outgoing sockets).
  std::size_t max_connections = 0;
  // The share of the connection limit, in percent, kept for connections a handler has vouched for
  // (ServerResponse::trust, e.g. after checking a token). Once the other connections fill the rest (or all
  // of it), a new connection takes the place of the oldest one of them still waiting for a request header;
  // only when none waits is it answered 503. 0: no share kept (a connection past the limit gets 503).
  unsigned trusted_share_percent = 0;
  // Decides, before anything is read, whether an accepted connection is served (true) or closed unanswered
  // (false). Runs in the connection's own task; none serves every connection.
  std::function<Task<bool>(const ConnectionEnds&)> admit = nullptr;
  // Header fields every answer carries, whatever writes it: a handler (whose own fields of these names are
  // left out, so each is sent once) or the server's own refusals (400, 431, 501, 503).
  Headers answer_fields = {};
  // Header fields every answer to one request carries besides those, chosen from the request's fields once
  // its header is read (a browser origin's access fields): the handler's answer and the server's own
  // refusals of that request alike. A header past kMaxHeaderBytes is refused (431) with the fields chosen
  // from the whole field lines among it that fit the bounds (the client's header is read on to its end for
  // them, 1 MiB more at most, within the header's time bound). None: no such fields.
  std::function<Headers(const Headers& request_fields)> request_fields = nullptr;
  // Bounds on a connection closing after an answer while its client may still send (a refused body): the
  // sending side is shut and what comes is read and dropped until the client closes, so the client reads
  // the answer rather than a reset. The connection is cut once the client has sent nothing for
  // `linger_idle_ms`, and at the latest `linger_total_ms` after the answer (or past 256 MiB). 0 in either:
  // closed at once.
  std::int64_t linger_idle_ms = kLingerIdleMs;
  std::int64_t linger_total_ms = kLingerTotalMs;
  // Told once for every lingering connection the server cuts before its client closed its side, after the
  // socket is closed (run on its own, so a slow log holds up no connection). None: not told.
  std::function<Task<void>(LingerCut)> linger_cut = nullptr;
};

class ServerRequest final : public BodyReader {
 public:
  struct Impl;
  explicit ServerRequest(Impl& impl) : impl_(&impl) {}
  Method method() const;
  // The request target in origin form (path and query, not decoded): as in the request line, or, for an
  // absolute-form target ("http://host:port/path?query"), its path and query ("/" for an empty path).
  std::string_view target() const;
  // The authority (host[:port]) of an absolute-form target; nothing for a target in origin form. It names
  // the host the request is for, ahead of the Host field (RFC 9112), so a server checks it as it checks Host.
  std::optional<std::string_view> target_authority() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const;
  // The announced body length; nothing for a chunked body.
  std::optional<std::uint64_t> content_length() const;
  // The numeric address of the connection's peer (IPv6 without brackets); empty when it is not known.
  std::string_view peer_address() const;

 protected:
  // Raises BodyTooLarge past kMaxBodyBytes.
  Task<std::string> read_raw(std::size_t max) override;
  Task<std::size_t> read_raw_into(char* dst, std::size_t max) override;
  std::optional<std::uint64_t> length_hint() const override { return content_length(); }
  // Lowers the body's bound (and the parser's bound on declared chunk sizes) to `limit`.
  void expect_at_most(std::size_t limit) override;

 private:
  Impl* impl_;
};

class ServerResponse {
 public:
  struct Impl;
  explicit ServerResponse(Impl& impl) : impl_(&impl) {}
  bool head_written() const;
  bool ended() const;
  // Records the status line and header fields (sent with the first flush or at the end). Header fields may
  // not contain line breaks (such a field is dropped). Only the first call counts.
  void write_head(int code, std::string_view reason, const Headers& headers);
  // Appends body bytes (a response without a head written gets 200 "OK"); large amounts are flushed as they
  // come. Bytes after `end` and bodies of HEAD requests, 1xx, 204 and 304 answers are dropped.
  Task<void> write(std::string_view bytes);
  // Sends what is held now.
  Task<void> flush();
  // Ends the response (idempotent); the handler may go on working afterwards.
  Task<void> end();
  // Vouches for the connection (its client has authenticated): it counts in the trusted share of the
  // connection limit and is never closed to make room for a new one.
  void trust();

 private:
  Impl* impl_;
};

using RequestHandler = std::function<Task<void>(ServerRequest&, ServerResponse&)>;

class Server {
 public:
  // Parses "host:port" (an IPv6 host may be bracketed), creates, binds and listens. Raises AddressError or
  // platform::OsError.
  Server(std::string_view address, ListenOptions options = {});
  ~Server();
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;

  // The port the socket is bound to.
  int port() const;
  // Accepts connections and serves each with `handler` until the calling task is cancelled (then every
  // connection task is cancelled and awaited) or the listening socket is closed. A handler failure ends only
  // its own connection.
  Task<void> serve(RequestHandler handler);
  // Closes the listening socket (errors ignored).
  void close();
  // Open connections right now.
  std::size_t connections() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
