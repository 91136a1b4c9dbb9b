#include "internal/httpx/connector.hpp"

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
                std::int64_t read_timeout_ms)
      : client_(std::move(client)),
        response_(std::move(response)),
        origin_(std::move(origin)),
        read_timeout_ms_(read_timeout_ms) {}
  ~PlatformReply() override {
    response_.close();
    client_.close();
  }

  int status() const override { return response_.status(); }
  const HeaderList& headers() const override { return response_.headers(); }

  platform::Task<std::optional<std::string>> read_line() override {
    try {
      co_return co_await response_.read_line(client_.options().max_body_bytes);
    } catch (const platform::TimeoutError&) {
      timed_out("reading the response from", origin_, read_timeout_ms_);
    }
  }

  platform::Task<std::string> read_all() override {
    try {
      co_return co_await response_.text();
    } catch (const platform::TimeoutError&) {
      timed_out("reading the response from", origin_, read_timeout_ms_);
    }
  }

 private:
  http::Client client_;
  http::Response response_;
  std::string origin_;
  std::int64_t read_timeout_ms_;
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
                                            options.read_timeout_ms);
}

}  // namespace

Connector default_connector(ConnectorOptions options) {
  return [options](HttpCall call) { return call_platform(std::move(call), options); };
}

}  // namespace internal::httpx
