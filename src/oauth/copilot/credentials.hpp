#pragma once
// The stored Copilot login: the GitHub access token of the device login and the short-lived Copilot API token
// with its expiry, kept in "credentials/copilot-credentials.json" of the product directory, and the renewal
// of the Copilot API token with the GitHub token.

#include <cstdint>
#include <string>

#include "internal/httpx/connector.hpp"
#include "internal/jsonx/path.hpp"
#include "oauth/message_error.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"

namespace oauth::copilot {

class ParseError : public MessageError {
 public:
  explicit ParseError(std::string message)
      : MessageError("oauth/copilot", "ParseError", std::move(message)) {}
};

class CopilotOAuthError : public MessageError {
 public:
  explicit CopilotOAuthError(std::string message)
      : MessageError("oauth/copilot", "CopilotOAuthError", std::move(message)) {}
};

// Secrets: never logged. The expiry is written as a decimal string.
struct Credentials {
  std::string github_token;
  std::string copilot_token;
  std::int64_t copilot_token_expires_at = 0;

  platform::json::value to_json() const;
  static Credentials from_json(const platform::json::value& v, const internal::jsonx::JsonPath& path = {});
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Settings of the Copilot login, filled by the onboarding configuration at start-up.
struct Settings {
  // Origin of the GitHub API; the Copilot token endpoint is github_api_base + "/copilot_internal/v2/token".
  std::string github_api_base = "https://api.github.com";
  // Origin of GitHub's web host: the device login's endpoints are "/login/device/code" and
  // "/login/oauth/access_token" on it.
  std::string github_web_base = "https://github.com";
  // The OAuth client id of the GitHub application the device login signs in as.
  std::string client_id = "Iv1.b507a08c87ecfe98";
  // HTTP connector of the token requests; empty: the platform HTTP client, each wait of a token renewal
  // bounded by kRenewalWaitMs.
  internal::httpx::Connector connector;
  // The deadline of one token renewal as a whole.
  std::int64_t renewal_deadline_ms = 10000;
  // The device login's waits between polls (empty: the real ones) and its clock (it must outlive the
  // login). Tests shorten the one and move the other.
  platform::Sleeper sleeper;
  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;
};
// The bound on each wait for the token endpoint (connecting, the answer, every body read).
inline constexpr std::int64_t kRenewalWaitMs = 3000;
Settings& settings();

// The user's home directory; prints "ERROR in @os.home(): <cause>" and raises a Failure carrying
// "Failed to get home directory" when there is none, and "Failed to get home directory: HOME is empty" when
// it is the empty text (which would put the credentials in the working directory).
std::string get_home();
std::string get_credentials_path_for_workspace_root(const std::string& workspace_root);

// Whether the product's file holds a login (holds_login: not what a logout left).
platform::Task<bool> credentials_exist_for_workspace_root(std::string workspace_root);
platform::Task<Credentials> load_credentials_for_workspace_root(std::string workspace_root);
platform::Task<void> save_credentials_for_workspace_root(Credentials credentials, std::string workspace_root);
// Removes the stored login (remove_login: a file kept through the user's own link is emptied there, the
// link kept) and says whether there was one.
platform::Task<bool> delete_credentials_for_workspace_root(std::string workspace_root);
platform::Task<Credentials> load_credentials();
platform::Task<void> save_credentials(Credentials credentials);

// The stored login of the home directory, renewed first when 60 seconds or less of the token remain.
platform::Task<Credentials> get_valid_credentials();
// Fetches a new Copilot API token with the stored GitHub token, saves and returns the credentials.
// Concurrent callers in the process share one renewal.
platform::Task<Credentials> refresh_and_save_credentials();
// The headers of the Copilot token endpoint, in order.
internal::httpx::HeaderList token_headers(const std::string& github_token);
// The interactive GitHub device login in the terminal: prints the page and the user code, opens the page,
// polls until the user approved, exchanges the token and saves the credentials under the workspace's suite.
// Only terminal front ends start it.
platform::Task<Credentials> start_oauth_flow_for_workspace_root(std::string workspace_root);
// The same for the home directory.
platform::Task<Credentials> start_oauth_flow();

}  // namespace oauth::copilot
