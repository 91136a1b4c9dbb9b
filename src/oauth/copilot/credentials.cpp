#include "oauth/copilot/credentials.hpp"

#include <charconv>
#include <chrono>

#include "internal/httpx/uri.hpp"
#include "oauth/credential_file.hpp"
#include "oauth/single_flight.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace oauth::copilot {

namespace json = platform::json;
using internal::jsonx::fail;
using internal::jsonx::JsonPath;

Settings& settings() {
  static Settings s;
  return s;
}

json::value Credentials::to_json() const {
  json::object obj;
  obj["github_token"] = github_token;
  obj["copilot_token"] = copilot_token;
  obj["copilot_token_expires_at"] = std::to_string(copilot_token_expires_at);
  return obj;
}

Credentials Credentials::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail(json::expected_object("Credentials"), path);
  const auto& obj = v.get_object();
  Credentials c;
  const auto* gh = obj.if_contains("github_token");
  const auto* cp = obj.if_contains("copilot_token");
  const auto* ex = obj.if_contains("copilot_token_expires_at");
  if (gh && !gh->is_string())
    fail(std::string(json::kExpectedString), internal::jsonx::extend(path, "github_token"));
  if (cp && !cp->is_string())
    fail(std::string(json::kExpectedString), internal::jsonx::extend(path, "copilot_token"));
  if (ex) {
    bool ok = false;
    if (ex->is_string()) {
      const auto& s = ex->get_string();
      auto res = std::from_chars(s.data(), s.data() + s.size(), c.copilot_token_expires_at);
      ok = res.ec == std::errc() && res.ptr == s.data() + s.size() && !s.empty();
    }
    if (!ok)
      fail("Expected a 64-bit integer in a string",
           internal::jsonx::extend(path, "copilot_token_expires_at"));
  }
  if (!gh) fail(json::missing_field("github_token"), path);
  if (ex && !cp) fail(json::missing_field("copilot_token"), path);
  if (!ex) fail(json::missing_field("copilot_token_expires_at"), path);
  c.github_token = internal::jsonx::string_of(*gh);
  c.copilot_token = internal::jsonx::string_of(*cp);
  return c;
}

std::string get_home() { return credential_home(); }

std::string get_credentials_path_for_workspace_root(const std::string& workspace_root) {
  return credential_path_for_workspace_root(workspace_root, "copilot-credentials.json");
}

platform::Task<bool> credentials_exist_for_workspace_root(std::string workspace_root) {
  require_credential_root(workspace_root);
  co_return co_await holds_login(get_credentials_path_for_workspace_root(workspace_root));
}

platform::Task<Credentials> load_credentials_for_workspace_root(std::string workspace_root) {
  require_credential_root(workspace_root);
  auto path = get_credentials_path_for_workspace_root(workspace_root);
  if (!co_await holds_login(path)) throw ParseError("Copilot credentials file not found");
  auto text = co_await read_text_file(path);
  co_return Credentials::from_json(json::parse(text));
}

platform::Task<void> save_credentials_for_workspace_root(Credentials credentials,
                                                         std::string workspace_root) {
  require_credential_root(workspace_root);
  co_await write_credential_file(get_credentials_path_for_workspace_root(workspace_root),
                                 json::write(credentials.to_json()));
}

platform::Task<bool> delete_credentials_for_workspace_root(std::string workspace_root) {
  require_credential_root(workspace_root);
  co_return co_await remove_login(get_credentials_path_for_workspace_root(workspace_root));
}

platform::Task<Credentials> load_credentials() {
  co_return co_await load_credentials_for_workspace_root(get_home());
}
platform::Task<void> save_credentials(Credentials c) {
  co_await save_credentials_for_workspace_root(std::move(c), get_home());
}

platform::Task<Credentials> get_valid_credentials() {
  auto creds = co_await load_credentials();
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now >= creds.copilot_token_expires_at - 60) co_return co_await refresh_and_save_credentials();
  co_return creds;
}

internal::httpx::HeaderList token_headers(const std::string& github_token) {
  return {{"Authorization", "Bearer " + github_token},      {"Accept", "application/json"},
          {"User-Agent", "GitHubCopilotChat/0.32.4"},       {"Editor-Version", "vscode/1.105.1"},
          {"Editor-Plugin-Version", "copilot-chat/0.32.4"}, {"Copilot-Integration-Id", "vscode-chat"}};
}

namespace {

platform::Task<Credentials> refresh_once() {
  auto stored = co_await load_credentials();
  platform::terminal::say(stdout, "Refreshing Copilot token...");
  auto uri = internal::httpx::Uri::parse(settings().github_api_base + "/copilot_internal/v2/token");
  internal::httpx::HttpCall call{"GET", uri.origin(), token_headers(stored.github_token), uri.path, {}};
  // The renewal runs while a model is resolved or a request waits: each wait for the endpoint is bounded
  // like the catalogue's look-ups, and the whole exchange by one short deadline, so a hanging or dripping
  // token endpoint cannot hold them for minutes.
  auto connector = settings().connector
                       ? settings().connector
                       : internal::httpx::default_connector(
                             {.connect_timeout_ms = kRenewalWaitMs, .read_timeout_ms = kRenewalWaitMs});
  const std::int64_t deadline_ms = settings().renewal_deadline_ms;
  int status = 0;
  std::string body;
  try {
    co_await platform::with_timeout_void(deadline_ms, [&]() -> platform::Task<void> {
      auto reply = co_await connector(std::move(call));
      status = reply->status();
      body = platform::utf::decode_strict(co_await reply->read_all());
    });
  } catch (const platform::TimeoutError&) {
    throw CopilotOAuthError("Failed to refresh Copilot token: no answer within " +
                            std::to_string(deadline_ms) + "ms");
  }
  if (status < 200 || status > 299)
    throw CopilotOAuthError("Failed to refresh Copilot token: " + std::to_string(status) + " - " + body);
  auto v = json::parse(body);
  if (!v.is_object()) throw CopilotOAuthError("Invalid response format");
  const auto& obj = v.get_object();
  const auto* token = obj.if_contains("token");
  if (!token || !token->is_string()) throw CopilotOAuthError("Missing 'token' in response");
  const auto* expires = obj.if_contains("expires_at");
  if (!expires || !expires->is_number()) throw CopilotOAuthError("Missing 'expires_at' in response");
  Credentials fresh{stored.github_token, internal::jsonx::string_of(*token), json::as_int64(*expires)};
  co_await save_credentials(fresh);
  platform::terminal::say(stdout, "Copilot token refreshed");
  co_return fresh;
}

}  // namespace

platform::Task<Credentials> refresh_and_save_credentials() {
  static SingleFlight<Credentials> flight;
  co_return co_await flight.run(refresh_once);
}

}  // namespace oauth::copilot
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
