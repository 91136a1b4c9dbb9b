// The gateway client's GET over the platform HTTP client. Every failure becomes an error text; the whole
// request, from connecting to the body's last byte, has one deadline, so a listener that never answers or
// answers slowly cannot hang a model lookup.

#include <string_view>

#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/text/utf.hpp"
#include "plugin/portavel/portavel.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace plugin::portavel {

namespace {

// Failures before the request could be sent name the connection; the rest name the request.
bool is_connection_failure(std::string_view text) {
  return text.starts_with("resolving ") || text.starts_with("connecting to ") ||
         text.starts_with("TLS handshake");
}

// An error text that may quote the origin, with the origin's user information left out.
std::string without_origin_userinfo(std::string text, const std::string& origin) {
  std::string shown = url_without_userinfo(origin);
  if (shown == origin) return text;
  for (auto at = text.find(origin); at != std::string::npos; at = text.find(origin, at + shown.size()))
    text.replace(at, origin.size(), shown);
  return text;
}

// How far one request has come, so that the overall deadline is reported for the step it stopped.
enum class Phase { Request, Read };

platform::Task<Result<std::string>> get_unbounded(std::string origin, std::string request_path, Phase& phase);

}  // namespace

platform::Task<Result<std::string>> Client::get_text(std::string path) const {
  using R = Result<std::string>;
  auto parts = portavel_http_parts(base_url + path);
  if (!parts.is_ok()) co_return R::err(parts.error());
  std::string origin = parts.value().first;
  std::string request_path = parts.value().second;
  // One deadline for the whole request, connecting and the last body byte included: a gateway that answers
  // a byte at a time cannot hold a model lookup beyond it.
  Phase phase = Phase::Request;
  try {
    co_return co_await platform::with_timeout<R>(
        kRequestTimeoutMs, [&]() { return get_unbounded(origin, request_path, phase); });
  } catch (const platform::TimeoutError&) {
    // ignored: the time-out is reported below, by the phase it hit
  }
  co_return R::err(std::string(phase == Phase::Read ? "read error: " : "request error: ") +
                   "no complete answer within " + std::to_string(kRequestTimeoutMs) + "ms");
}

namespace {

platform::Task<Result<std::string>> get_unbounded(std::string origin, std::string request_path,
                                                  Phase& phase) {
  using R = Result<std::string>;

  std::optional<platform::http::Client> http;
  try {
    http.emplace(origin, platform::http::Headers{},
                 platform::http::ClientOptions{.connect_timeout_ms = kRequestTimeoutMs,
                                               .read_timeout_ms = kRequestTimeoutMs});
  } catch (const platform::Error& e) {
    co_return R::err("client error: " + without_origin_userinfo(e.text(), origin));
  }

  std::optional<platform::http::Response> response;
  std::string failure;
  try {
    response.emplace(co_await http->get(request_path));
  } catch (const platform::CancelledError&) {
    throw;
  } catch (const platform::Error& e) {
    std::string text = without_origin_userinfo(e.text(), origin);
    failure = (is_connection_failure(text) ? "client error: " : "request error: ") + text;
  }
  if (!response) co_return R::err(failure);
  if (response->status() != 200) {
    int status = response->status();
    response->close();
    co_return R::err("HTTP " + std::to_string(status));
  }
  std::optional<std::string> body;
  phase = Phase::Read;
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

}  // namespace

}  // namespace plugin::portavel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
