#include "internal/httpx/connector.hpp"

#include <algorithm>
#include <utility>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace internal::httpx {

namespace http = platform::http;

namespace {

// A bound of the connector that passed, reported as a connection failure so that it is retried like one and
// is never mistaken for the front door's time-out.
[[noreturn]] void timed_out(const std::string& what, const std::string& origin, std::int64_t ms) {
  throw http::ClientError(what + " " + origin + " timed out after " + std::to_string(ms) + "ms");
}

class PlatformReply final : public HttpReply {
 public:
  PlatformReply(http::Client client, http::Response response, std::string origin,
                std::int64_t read_timeout_ms, std::size_t body_bound)
      : client_(std::move(client)),
        response_(std::move(response)),
        origin_(std::move(origin)),
        read_timeout_ms_(read_timeout_ms),
        body_bound_(body_bound) {}
  ~PlatformReply() override {
    response_.close();
    client_.close();
  }

  int status() const override { return response_.status(); }
  const HeaderList& headers() const override { return response_.headers(); }

  platform::Task<std::optional<std::string>> read_line() override {
    std::optional<std::string> line;
    try {
      line = co_await response_.read_line(limit());
    } catch (const platform::TimeoutError&) {
      timed_out("reading the response from", origin_, read_timeout_ms_);
    }
    if (line) take(line->size() + 1);
    co_return line;
  }

  platform::Task<std::string> read_all() override {
    std::string body;
    try {
      body = co_await response_.read_all(limit());
    } catch (const platform::TimeoutError&) {
      timed_out("reading the response from", origin_, read_timeout_ms_);
    }
    response_.close();
    take(body.size());
    co_return body;
  }

 private:
  // The most the next read may take: what is left of the bound in all, else the client's bound.
  std::size_t limit() const {
    const std::size_t own = client_.options().max_body_bytes;
    return body_bound_ == 0 ? own : std::min(own, body_bound_ - taken_);
  }
  // Counts what a read took; a line that used up the bound and has its line feed after it passed it.
  void take(std::size_t bytes) {
    taken_ += bytes;
    if (body_bound_ != 0 && taken_ > body_bound_) throw http::BodyTooLarge(body_bound_);
  }

  http::Client client_;
  http::Response response_;
  std::string origin_;
  std::int64_t read_timeout_ms_;
  std::size_t body_bound_;
  std::size_t taken_ = 0;
};

platform::Task<std::unique_ptr<HttpReply>> call_platform(HttpCall call, ConnectorOptions options) {
  auto method = http::parse_method(call.method);
  if (!method) throw http::ClientError("unsupported request method " + call.method);
  http::ClientOptions client_options;
  client_options.connect_timeout_ms = options.connect_timeout_ms;
  client_options.read_timeout_ms = options.read_timeout_ms;
  http::Client client(call.origin, std::move(call.headers), client_options);
  std::optional<std::string> body;
  if (*method != http::Method::Get && *method != http::Method::Head) body = std::move(call.body);
  std::optional<http::Response> response;
  try {
    response.emplace(co_await client.request(*method, call.path, std::move(body)));
  } catch (const platform::TimeoutError&) {
    // Either bound: connecting, or waiting for the response header.
    client.close();
    throw http::ClientError("request to " + call.origin + " timed out");
  }
  co_return std::make_unique<PlatformReply>(std::move(client), std::move(*response), std::move(call.origin),
                                            options.read_timeout_ms, call.body_bound);
}

}  // namespace

Connector default_connector(ConnectorOptions options) {
  return [options](HttpCall call) { return call_platform(std::move(call), options); };
}

}  // namespace internal::httpx
