#include "oauth/copilot/device_login.hpp"

#include "internal/httpx/connector.hpp"
#include "internal/httpx/uri.hpp"
#include "oauth/browser.hpp"
#include "oauth/reply.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace oauth::copilot {

namespace json = platform::json;

namespace {

const internal::httpx::HeaderList& login_headers() {
  static const internal::httpx::HeaderList h = {{"Accept", "application/json"},
                                                {"Content-Type", "application/json"},
                                                {"User-Agent", "GitHubCopilotChat/0.35.0"}};
  return h;
}

internal::httpx::Connector connector() {
  return settings().connector ? settings().connector : internal::httpx::default_connector();
}

std::int64_t now_ms() { return settings().clock->now(); }

platform::Task<void> sleep(std::int64_t ms) {
  if (settings().sleeper) co_return co_await settings().sleeper(ms);
  co_await platform::sleep_ms(ms);
}

platform::Task<std::unique_ptr<internal::httpx::HttpReply>> post_json(const std::string& url,
                                                                      const json::value& body) {
  auto uri = internal::httpx::Uri::parse(url);
  co_return co_await connector()({"POST", uri.origin(), login_headers(), uri.path, json::write(body)});
}

const json::value* member(const json::object& obj, const char* key) { return obj.if_contains(key); }

std::int32_t as_int32(const json::value& v) {
  std::int64_t n = json::as_int64(v);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(n);
}

}  // namespace

DeviceCodeResponse DeviceCodeResponse::from_json(const json::value& v) {
  if (!v.is_object()) throw json::DecodeError("DeviceCodeResponse: expected object");
  const auto& obj = v.get_object();
  auto text = [&](const char* key) {
    const auto* f = member(obj, key);
    if (!f || !f->is_string())
      throw json::DecodeError(std::string("DeviceCodeResponse: missing '") + key + "'");
    return std::string(f->get_string());
  };
  DeviceCodeResponse r;
  r.device_code = text("device_code");
  r.user_code = text("user_code");
  r.verification_uri = text("verification_uri");
  const auto* expires = member(obj, "expires_in");
  if (!expires || !json::is_number(*expires))
    throw json::DecodeError("DeviceCodeResponse: missing 'expires_in'");
  r.expires_in = as_int32(*expires);
  const auto* interval = member(obj, "interval");
  r.interval = interval && json::is_number(*interval) ? as_int32(*interval) : 5;
  return r;
}

AccessTokenResponse AccessTokenResponse::from_json(const json::value& v) {
  if (!v.is_object()) throw json::DecodeError("AccessTokenResponse: expected object");
  const auto& obj = v.get_object();
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* f = member(obj, key);
    if (f && f->is_string()) return std::string(f->get_string());
    return std::nullopt;
  };
  return {text("access_token"), text("error")};
}

CopilotTokenResponse CopilotTokenResponse::from_json(const json::value& v) {
  if (!v.is_object()) throw json::DecodeError("CopilotTokenResponse: expected object");
  const auto& obj = v.get_object();
  const auto* token = member(obj, "token");
  if (!token || !token->is_string()) throw json::DecodeError("CopilotTokenResponse: missing 'token'");
  const auto* expires = member(obj, "expires_at");
  if (!expires || !json::is_number(*expires))
    throw json::DecodeError("CopilotTokenResponse: missing 'expires_at'");
  return {std::string(token->get_string()), json::as_int64(*expires)};
}

platform::Task<DeviceCodeResponse> request_device_code() {
  json::object body;
  body["client_id"] = settings().client_id;
  body["scope"] = "read:user";
  auto reply = co_await post_json(settings().github_web_base + "/login/device/code", body);
  std::string bytes = co_await success_body<CopilotOAuthError>(std::move(reply), "Failed to get device code");
  co_return DeviceCodeResponse::from_json(json::parse(bytes));
}

platform::Task<std::string> poll_for_access_token(std::string device_code, std::int32_t interval,
                                                  std::int32_t expires_in) {
  const std::int64_t start = now_ms();
  const std::int64_t deadline = std::int64_t(expires_in) * 1000;
  std::int64_t wait = std::int64_t(interval) * 1000;
  json::object body;
  body["client_id"] = settings().client_id;
  body["device_code"] = device_code;
  body["grant_type"] = "urn:ietf:params:oauth:grant-type:device_code";
  while (true) {
    if (now_ms() - start >= deadline) throw CopilotOAuthError("Authorization timed out");
    co_await sleep(wait);
    auto reply = co_await post_json(settings().github_web_base + "/login/oauth/access_token", body);
    const int status = reply->status();
    std::string bytes = co_await reply->read_all();
    if (status < 200 || status > 299) continue;
    auto answer = AccessTokenResponse::from_json(json::parse(bytes));
    if (answer.access_token) co_return *answer.access_token;
    if (!answer.error || *answer.error == "authorization_pending") continue;
    if (*answer.error == "slow_down") {
      wait += 5000;
      continue;
    }
    throw CopilotOAuthError("OAuth error: " + *answer.error);
  }
}

platform::Task<CopilotTokenResponse> get_copilot_token(std::string github_token) {
  auto uri = internal::httpx::Uri::parse(settings().github_api_base + "/copilot_internal/v2/token");
  internal::httpx::HttpCall call{"GET", uri.origin(), token_headers(github_token), uri.path, {}};
  auto reply = co_await connector()(std::move(call));
  std::string bytes =
      co_await success_body<CopilotOAuthError>(std::move(reply), "Failed to get Copilot token");
  co_return CopilotTokenResponse::from_json(json::parse(bytes));
}

platform::Task<void> open_browser(std::string url) { co_await browser_opener()(std::move(url)); }

platform::Task<Credentials> start_oauth_flow_for_workspace_root(std::string workspace_root) {
  platform::terminal::say_lines(stdout, "\nStarting GitHub Copilot authentication...");
  DeviceCodeResponse device = co_await request_device_code();
  platform::terminal::say_lines(stdout, std::string("\nPlease visit: ") + device.verification_uri);
  platform::terminal::say_lines(stdout, "And enter code: " + device.user_code + "\n\n");
  co_await open_browser(device.verification_uri);
  platform::terminal::say(stdout, "Waiting for authorization...");
  std::string github_token =
      co_await poll_for_access_token(device.device_code, device.interval, device.expires_in);
  platform::terminal::say(stdout, "GitHub authorization successful!");
  platform::terminal::say(stdout, "Getting Copilot API token...");
  CopilotTokenResponse copilot = co_await get_copilot_token(github_token);
  Credentials creds{github_token, copilot.token, copilot.expires_at};
  co_await save_credentials_for_workspace_root(creds, workspace_root);
  platform::terminal::say(stdout, "Copilot authentication successful!");
  co_return creds;
}

platform::Task<Credentials> start_oauth_flow() {
  co_return co_await start_oauth_flow_for_workspace_root(get_home());
}

}  // namespace oauth::copilot
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
