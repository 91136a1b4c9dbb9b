#pragma once
// The stored Codex (ChatGPT) login: four tokens in "credentials/codex-credentials.json" of the product
// directory, imported from the Codex command-line tool's own "~/.codex/auth.json" when that one is newer, and
// renewed with the refresh token.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/httpx/connector.hpp"
#include "internal/jsonx/path.hpp"
#include "oauth/message_error.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace oauth::codex {

class ParseError : public MessageError {
 public:
  explicit ParseError(std::string message) : MessageError("oauth/codex", "ParseError", std::move(message)) {}
};

class OAuthError : public MessageError {
 public:
  explicit OAuthError(std::string message) : MessageError("oauth/codex", "OAuthError", std::move(message)) {}
};

// Secrets except accountId: never logged.
struct Credentials {
  std::string idToken;
  std::string accessToken;
  std::string refreshToken;
  std::string accountId;

  platform::json::value to_json() const;
  static Credentials from_json(const platform::json::value& v, const internal::jsonx::JsonPath& path = {});
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct RefreshResponse {
  std::optional<std::string> id_token, access_token, refresh_token;
  static RefreshResponse from_json(const platform::json::value& v,
                                   const internal::jsonx::JsonPath& path = {});
};

// Settings of the Codex login, filled by the onboarding configuration at start-up before any login or token
// renewal runs; the defaults are the public values of the ChatGPT sign-in.
struct Settings {
  // Origin of the OAuth issuer; the token endpoint is issuer + "/oauth/token".
  std::string issuer = "https://auth.openai.com";
  // The public OAuth client id of the Codex login.
  std::string client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
  // The member of the ID token's claims that holds "chatgpt_account_id".
  std::string claims_key = "https://api.openai.com/auth";
  // The redirect URI registered for the client id; the callback listener serves 127.0.0.1:1455
  // "/auth/callback", which this must name.
  std::string redirect_uri = "http://localhost:1455/auth/callback";
  // The port of the callback listener on 127.0.0.1 (0: any free port, for tests that do not need the
  // browser's redirect to arrive) and the longest wait of a browser sign-in for its callback.
  int callback_port = 1455;
  std::int64_t login_timeout_ms = 300000;
  // HTTP connector of the token requests; empty: the platform HTTP client.
  internal::httpx::Connector connector;
};
Settings& settings();

// The user's home directory; prints "ERROR in @os.home(): <cause>" and raises a Failure carrying
// "Failed to get home directory" when there is none, and "Failed to get home directory: HOME is empty" when
// it is the empty text (which would put the credentials in the working directory).
std::string get_home();
std::string get_credentials_path_for_workspace_root(const std::string& workspace_root);
std::string get_codex_auth_path_for_workspace_root(const std::string& workspace_root);

// Whether a login is there: the product's file holding one (holds_login: not what a logout left), or the
// Codex command-line tool's file, which is imported.
platform::Task<bool> credentials_exist_for_workspace_root(std::string workspace_root);
platform::Task<Credentials> load_credentials_for_workspace_root(std::string workspace_root);
platform::Task<Credentials> load_credentials_from_path(std::string path);
platform::Task<std::optional<Credentials>> try_load_from_codex_for_workspace_root(std::string workspace_root,
                                                                                  std::string codex_path);
platform::Task<bool> codex_cli_credentials_path_is_newer(std::string product_path, std::string codex_path);
platform::Task<void> save_credentials_for_workspace_root(Credentials credentials, std::string workspace_root);
// Removes the stored login (remove_login: a file kept through the user's own link is emptied there, the
// link kept) and says whether there was one.
platform::Task<bool> delete_credentials_for_workspace_root(std::string workspace_root);

platform::Task<RefreshResponse> refresh_tokens(std::string refresh_token);
// Renews the stored login of the home directory. Concurrent callers in the process share one renewal, so a
// rotating refresh token is spent once.
platform::Task<Credentials> refresh_and_save_credentials();
// The account id ("chatgpt_account_id") of an ID token's claims; raises ParseError.
std::string account_id_from_id_token(const std::string& id_token);
// The interactive browser sign-in: prints the authorize URL, opens it in the browser, waits (at most
// settings().login_timeout_ms) for the redirect on 127.0.0.1:1455 "/auth/callback", checks the state,
// exchanges the code and saves the credentials under the workspace's suite. Raises OAuthError ("Login
// timeout", "State mismatch", "Missing authorization code", "OAuth error: <code>", "No credentials
// received"), the exchange's errors, or a Failure when the port cannot be listened on. Only terminal front
// ends start it.
platform::Task<Credentials> start_oauth_flow_for_workspace_root(std::string workspace_root);
// The same for the home directory.
platform::Task<Credentials> start_oauth_flow();

}  // namespace oauth::codex
