// The gateway client's GET over the platform HTTP client. Every failure becomes an error text; connecting and
// each wait for the gateway are bounded so a listener that never answers cannot hang a model lookup.

#include <string_view>

#include "platform/error.hpp"
#include "platform/http_client.hpp"
#include "platform/utf.hpp"
#include "plugin/portavel/portavel.hpp"

namespace plugin::portavel {

namespace {

// Failures before the request could be sent name the connection; the rest name the request.
bool is_connection_failure(std::string_view text) {
  return text.starts_with("resolving ") || text.starts_with("connecting to ") ||
         text.starts_with("TLS handshake");
}

}  // namespace

platform::Task<Result<std::string>> Client::get_text(std::string path) const {
  using R = Result<std::string>;
  auto parts = portavel_http_parts(base_url + path);
  if (!parts.is_ok()) co_return R::err(parts.error());
  const auto& [origin, request_path] = parts.value();

  std::optional<platform::http::Client> http;
  try {
    http.emplace(origin, platform::http::Headers{},
                 platform::http::ClientOptions{.connect_timeout_ms = kRequestTimeoutMs,
                                               .read_timeout_ms = kRequestTimeoutMs});
  } catch (const platform::Error& e) {
    co_return R::err("client error: " + e.text());
  }

  std::optional<platform::http::Response> response;
  std::string failure;
  try {
    response.emplace(co_await http->get(request_path));
  } catch (const platform::CancelledError&) {
    throw;
  } catch (const platform::Error& e) {
    failure = (is_connection_failure(e.text()) ? "client error: " : "request error: ") + e.text();
  }
  if (!response) co_return R::err(failure);
  if (response->status() != 200) {
    int status = response->status();
    response->close();
    co_return R::err("HTTP " + std::to_string(status));
  }
  std::optional<std::string> body;
  try {
    body = co_await response->text();
    platform::utf::decode_strict(*body);
  } catch (const platform::CancelledError&) {
    throw;
  } catch (const platform::Error& e) {
    failure = "read error: " + e.text();
    body.reset();
  }
  if (!body) co_return R::err(failure);
  co_return R::ok(std::move(*body));
}

}  // namespace plugin::portavel
