#pragma once
// The daemon's HTTP surface: the error its handlers raise, the router's fixed route table, the static files
// of the serving directory and the health document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/error_answer.hpp"
#include "internal/httpx/server.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// Raised by a handler to answer with an HTTP error: status, reason phrase (sent as it is) and the body text.
class HttpError : public platform::Error, public internal::httpx::ErrorAnswer {
 public:
  HttpError(std::int32_t status, std::string reason, std::string body)
      : ErrorAnswer(status, std::move(reason), std::move(body)) {}
  std::string text() const override {
    return "HttpError(" + std::to_string(status()) + ", " + reason() + ")";
  }
};
// The body serialised compactly.
HttpError json_error(std::int32_t status, std::string reason, const platform::json::value& body);

// The path of a target (before its first "?") split at every "/", empty pieces kept, nothing decoded.
std::vector<std::string_view> request_segments(std::string_view target);

// {"ok": true, "status": "ready", "service": "tarnwick", "version": ..., "port": port}
platform::json::value tarnwick_health_json(std::int32_t port);

// Answers GET <relative> with a regular file below `static_root`, through the confined file server: a path
// leaving the root, a component beginning with ".", a missing file, a directory or a link out of the root
// gets the JSON not-found answer.
platform::Task<void> serve_static_file(internal::httpx::Request& request,
                                       internal::httpx::ResponseWriter& writer, std::string static_root,
                                       std::string relative);

// Answers 200 "OK" with the JSON text `text` (Content-Type application/json).
platform::Task<void> write_json_answer(internal::httpx::ResponseWriter& writer, std::string text);
// The same for a text held in pieces, each piece dropped once written.
platform::Task<void> write_json_answer(internal::httpx::ResponseWriter& writer,
                                       std::vector<std::string> pieces);
// Answers 202 "Accepted" with `answer` as pretty JSON (Content-Type application/json).
platform::Task<void> write_accepted_json(internal::httpx::ResponseWriter& writer,
                                         platform::json::value answer);

// The router of a daemon (logs every request twice, dispatches, writes HttpError answers).
platform::Task<void> route(Daemon& daemon, internal::httpx::Request& request,
                           internal::httpx::ResponseWriter& writer);

}  // namespace scrivel
