#pragma once
// The HTTP/1.1 client: requests to http and https URLs through one interface, either from a `Client` bound to
// an origin (a base URL that paths are appended to, plus default headers) or one-off through `fetch`. The
// response gives status and headers first; its body is then read whole, line by line as it streams, or in
// pieces. A response owns its connection until its body has been read to its end; then a kept-alive
// connection goes back to the process's pool for its origin (bounded, with an idle time-out) and the next
// request to that origin, from any client or `fetch`, reuses it, TLS included. A request that fails on a
// reused connection before any byte of the answer (the server had closed it) is sent once more on a new
// one. A connection is closed when the response is closed or destroyed before its end (also after a cancel
// or an error), when the request said "Connection: close" or the server does not keep it alive, or when the
// client is closed while its response is open. New TLS connections resume the origin's last session.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/common.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

struct ClientOptions {
  // Bound on name resolution, connecting and the TLS handshake together; 0 means no bound.
  std::int64_t connect_timeout_ms = 30000;
  // Bound on each wait for the server: sending the request, the response header and every body read (an
  // idle stream fails after this long without bytes); 0 means no bound.
  std::int64_t read_timeout_ms = 0;
  // Largest whole body `read_all`/`text` accept and largest single line `read_line` accepts.
  std::size_t max_body_bytes = kMaxBodyBytes;
  // A kept-alive connection idle for less than this is reused for the next request to its origin (at most
  // 30,000 ms); 0: every request has a connection of its own.
  std::int64_t idle_timeout_ms = 30000;
  // Numeric addresses (IPv4 or IPv6, without brackets) to connect to, tried in order, instead of resolving
  // the URL's host; the host still gives the Host header and the TLS server name and verification name.
  // For callers that resolved and checked the host themselves, so the connection goes to exactly what they
  // checked. Empty: the host is resolved when connecting.
  std::vector<std::string> connect_addresses = {};
};

// Raised when a request cannot be sent or its response cannot be read (refused connection, TLS failure,
// malformed response, connection lost). Time-outs raise platform::TimeoutError instead.
class ClientError : public HttpError {
 public:
  using HttpError::HttpError;
  // `os_error`: the C library's error number of the step that failed (ECONNREFUSED: nothing listens at the
  // address), 0 where the failure was none of the system's.
  ClientError(std::string message, int os_error) : HttpError(std::move(message)), os_error_(os_error) {}
  int os_error() const noexcept { return os_error_; }

 private:
  int os_error_ = 0;
};

class Response final : public BodyReader {
 public:
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response() override;

  int status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The whole body (the client's max_body_bytes bound), then the connection is closed.
  Task<std::string> text();
  // Closes the connection now; further reads give the end of the body.
  void close();

 protected:
  Task<std::string> read_raw(std::size_t max) override;
  Task<std::size_t> read_raw_into(char* dst, std::size_t max) override;
  std::optional<std::uint64_t> length_hint() const override;

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // `base_url` is an absolute http(s) URL; request paths are appended to its path as they are ("https://h/v1"
  // with "/models" asks for "/v1/models"). Raises UrlError.
  explicit Client(std::string_view base_url, Headers default_headers = {}, ClientOptions options = {});
  // The same with a base already parsed by parse_base_url.
  explicit Client(Url base, Headers default_headers = {}, ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends one request. `headers` replace default headers of the same name (ASCII case ignored); the client
  // itself adds Host and, with a body, Content-Length. Returns once the response header has arrived.
  Task<Response> request(Method method, std::string_view path, std::optional<std::string> body = std::nullopt,
                         const Headers& headers = {});
  // The same with a body read from `body` while it is sent: with Content-Length when `length` is given (at
  // most that many bytes are sent), else in chunked transfer coding. Always on a new connection, since a
  // body already read cannot be sent again.
  Task<Response> request_streamed(Method method, std::string_view path, BodyReader& body,
                                  std::optional<std::uint64_t> length, const Headers& headers = {});
  Task<Response> get(std::string_view path, const Headers& headers = {});
  // POSTs the value in compact form with "Content-Type: application/json" unless `headers` name one.
  Task<Response> post_json(std::string_view path, const boost::json::value& body,
                           const Headers& headers = {});

  // Closes every connection that still carries a response of this client; those responses then read as
  // ended. Idle connections in the pool stay.
  void close();
  // The connections close() would look at: those of this client's requests not yet known to be done.
  std::size_t tracked_connections() const;

  const Url& base() const;
  const ClientOptions& options() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Parses a client's base URL: an absolute http(s) URL without a query (a fragment is ignored). Its target
// is the path prefix of every request, empty when the URL has no path. Raises UrlError.
Url parse_base_url(std::string_view base_url);

// One request to a full URL with its own options. Raises UrlError, ClientError, TimeoutError.
Task<Response> fetch(Method method, std::string_view url, std::optional<std::string> body = std::nullopt,
                     const Headers& headers = {}, ClientOptions options = {});
// The same request, but a failure to connect, send or read the response header comes back as the
// ClientError that fetch raises for it: for callers that expect such failures often (a peer that is
// down) and only report them, since raising an exception through the request's coroutines costs several
// times a refused connection itself. Still raises UrlError, TimeoutError, and ClientError for a request
// refused before it is sent (an invalid header).
Task<std::variant<Response, ClientError>> try_fetch(Method method, std::string_view url,
                                                    std::optional<std::string> body = std::nullopt,
                                                    const Headers& headers = {}, ClientOptions options = {});

}  // namespace platform::http
