#include "oauth/codex/credentials.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/httpx/uri.hpp"
#include "internal/jsonx/record.hpp"
#include "oauth/codex/logger.hpp"
#include "oauth/codex/login.hpp"
#include "oauth/credential_file.hpp"
#include "oauth/single_flight.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/ostrane/layout.hpp"

// The stored login's JSON form: every member required, a missing one reported in `missing_order`.
namespace internal::jsonx {

JSONX_RECORD_FORM(oauth::codex::Credentials, field("idToken", &R::idToken),
                  field("accessToken", &R::accessToken), field("refreshToken", &R::refreshToken),
                  field("accountId", &R::accountId));
JSONX_MISSING_ORDER(oauth::codex::Credentials, "refreshToken", "idToken", "accountId", "accessToken");

}  // namespace internal::jsonx

namespace oauth::codex {

namespace json = platform::json;
using internal::jsonx::fail;
using internal::jsonx::JsonPath;
using internal::jsonx::string_of;

Settings& settings() {
  static Settings s;
  return s;
}

json::value Credentials::to_json() const { return internal::jsonx::write_record(*this); }

Credentials Credentials::from_json(const json::value& v, const JsonPath& path) {
  return internal::jsonx::read_record<Credentials>(v, path.elements());
}

RefreshResponse RefreshResponse::from_json(const json::value& v, const JsonPath& path) {
  if (!v.is_object()) fail("RefreshResponse: expected object", path);
  const auto& obj = v.get_object();
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* f = obj.if_contains(key);
    if (f && f->is_string()) return string_of(*f);
    return std::nullopt;
  };
  return {text("id_token"), text("access_token"), text("refresh_token")};
}

std::string get_home() { return credential_home(); }

std::string get_credentials_path_for_workspace_root(const std::string& workspace_root) {
  return credential_path_for_workspace_root(workspace_root, "codex-credentials.json");
}

std::string get_codex_auth_path_for_workspace_root(const std::string& workspace_root) {
  auto root = trelmont::ostrane::suite_root_for_workspace_root(workspace_root);
  return (!root.empty() && root.back() == '/') ? root + ".codex/auth.json" : root + "/.codex/auth.json";
}

platform::Task<bool> credentials_exist_for_workspace_root(std::string workspace_root) {
  require_credential_root(workspace_root);
  if (co_await holds_login(get_credentials_path_for_workspace_root(workspace_root))) co_return true;
  co_return co_await file_exists_as_regular(get_codex_auth_path_for_workspace_root(workspace_root));
}

platform::Task<bool> codex_cli_credentials_path_is_newer(std::string product_path, std::string codex_path) {
  auto p = co_await modification_seconds(product_path);
  if (!p) co_return false;
  auto c = co_await modification_seconds(codex_path);
  if (!c) co_return false;
  co_return *p < *c;
}

platform::Task<Credentials> load_credentials_from_path(std::string path) {
  auto text = co_await read_text_file(path);
  co_return Credentials::from_json(json::parse(text));
}

platform::Task<std::optional<Credentials>> try_load_from_codex_for_workspace_root(std::string workspace_root,
                                                                                  std::string codex_path) {
  if (!co_await file_exists_as_regular(codex_path)) co_return std::nullopt;
  std::optional<Credentials> creds;
  try {
    auto v = json::parse(co_await read_text_file(codex_path));
    const auto* tokens = v.is_object() ? v.get_object().if_contains("tokens") : nullptr;
    if (!tokens || !tokens->is_object()) co_return std::nullopt;
    const auto& t = tokens->get_object();
    std::string got[4];
    const char* keys[] = {"id_token", "access_token", "refresh_token", "account_id"};
    for (int i = 0; i < 4; ++i) {
      const auto* f = t.if_contains(keys[i]);
      if (!f || !f->is_string()) co_return std::nullopt;
      got[i] = string_of(*f);
    }
    creds = Credentials{got[0], got[1], got[2], got[3]};
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  try {
    co_await logger().info("Imported credentials from codex CLI");
    co_await save_credentials_for_workspace_root(*creds, workspace_root);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return creds;
}

platform::Task<Credentials> load_credentials_for_workspace_root(std::string workspace_root) {
  require_credential_root(workspace_root);
  auto p = get_credentials_path_for_workspace_root(workspace_root);
  auto c = get_codex_auth_path_for_workspace_root(workspace_root);
  bool has_p = co_await holds_login(p);
  bool has_c = co_await file_exists_as_regular(c);
  if (has_p && has_c && co_await codex_cli_credentials_path_is_newer(p, c)) {
    if (auto imported = co_await try_load_from_codex_for_workspace_root(workspace_root, c))
      co_return *imported;
  }
  if (has_p) co_return co_await load_credentials_from_path(p);
  if (has_c) {
    if (auto imported = co_await try_load_from_codex_for_workspace_root(workspace_root, c))
      co_return *imported;
  }
  throw ParseError("Credentials file not found");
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

platform::Task<RefreshResponse> refresh_tokens(std::string refresh_token) {
  json::object body;
  body["client_id"] = settings().client_id;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  body["scope"] = "openid profile email";
  auto uri = internal::httpx::Uri::parse(settings().issuer + "/oauth/token");
  auto connector = settings().connector ? settings().connector : internal::httpx::default_connector();
  auto reply = co_await connector(
      {"POST", uri.origin(), {{"Content-Type", "application/json"}}, uri.path, json::write(body)});
  const int status = reply->status();
  std::string text = platform::utf::decode_strict(co_await reply->read_all());
  if (status < 200 || status > 299)
    throw OAuthError("Token refresh failed: " + std::to_string(status) + " - " + text);
  co_return RefreshResponse::from_json(json::parse(text));
}

namespace {

platform::Task<Credentials> refresh_once() {
  auto stored = co_await load_credentials_for_workspace_root(get_home());
  platform::terminal::say(stdout, "Refreshing tokens...");
  auto reply = co_await refresh_tokens(stored.refreshToken);
  Credentials fresh{reply.id_token.value_or(stored.idToken), reply.access_token.value_or(stored.accessToken),
                    reply.refresh_token.value_or(stored.refreshToken), stored.accountId};
  if (reply.id_token) fresh.accountId = account_id_from_id_token(*reply.id_token);
  co_await save_credentials_for_workspace_root(fresh, get_home());
  platform::terminal::say(stdout, "Tokens refreshed");
  co_return fresh;
}

}  // namespace

platform::Task<Credentials> refresh_and_save_credentials() {
  static SingleFlight<Credentials> flight;
  co_return co_await flight.run(refresh_once);
}

}  // namespace oauth::codex
