#pragma once
// The one HTTP exchange a model transport attempt or a login refresh makes: POST a body to a path on an
// origin with the attempt's headers, then read the status and the body whole or line by line. The default
// connector speaks through the platform's HTTP client; a caller may pass another one (a recording or scripted
// connector in tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/loop/async.hpp"

namespace internal::httpx {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "POST";  // "POST", or "GET" without a body
  std::string origin;           // scheme + "://" + authority
  HeaderList headers;           // the client's default headers, in order
  std::string path;
  std::string body;  // compact JSON (POST)
  // The most of the response's body that is read in all, a stream's lines counted with their line feeds;
  // a read that would pass it raises platform::http::BodyTooLarge. 0: the client's own bound, on the whole
  // body or on each line.
  std::size_t body_bound = 0;
};

// The response of one call. Destroying it closes the connection.
class HttpReply {
 public:
  virtual ~HttpReply() = default;
  virtual int status() const = 0;
  // The response's header fields in arrival order.
  virtual const HeaderList& headers() const = 0;
  // The next line without its line feed, or nothing at the end of the body.
  virtual platform::Task<std::optional<std::string>> read_line() = 0;
  // The rest of the body, as bytes (not yet checked as UTF-8).
  virtual platform::Task<std::string> read_all() = 0;
};

using Connector = std::function<platform::Task<std::unique_ptr<HttpReply>>(HttpCall)>;

// Bounds of the platform connector. Model replies can take minutes before their first byte (a long
// non-streamed completion, a reasoning model thinking), so the idle bound is generous; the caller's overall
// limit is the front door's time-out.
struct ConnectorOptions {
  // Name resolution, connecting and the TLS handshake together; 0: no bound.
  std::int64_t connect_timeout_ms = 30000;
  // Each wait for the server: sending, the response header, every body read; 0: no bound.
  std::int64_t read_timeout_ms = 300000;
};

// The connector over the platform's HTTP client. One client and one connection per call; the reply owns both
// and closes them when it is destroyed (after the attempt returns, fails or is cancelled). A bound that
// passes raises platform::http::ClientError naming the bound (not platform::TimeoutError, which is the front
// door's own time-out).
Connector default_connector(ConnectorOptions options = {});

}  // namespace internal::httpx
