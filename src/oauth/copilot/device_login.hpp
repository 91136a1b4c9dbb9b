#pragma once
// The GitHub device login (RFC 8628) that signs the product in to Copilot: a device code, the page and code
// the user enters, polling until the user approved, and the exchange of the GitHub token for a Copilot API
// token, stored in the Copilot credential file.

#include <cstdint>
#include <optional>
#include <string>

#include "oauth/copilot/credentials.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace oauth::copilot {

struct DeviceCodeResponse {
  std::string device_code, user_code, verification_uri;
  std::int32_t expires_in = 0;
  std::int32_t interval = 5;
  // Raises platform::json::DecodeError "DeviceCodeResponse: expected object" or "DeviceCodeResponse: missing
  // '<key>'" (a value of the wrong type counts as missing); "interval" defaults to 5.
  static DeviceCodeResponse from_json(const platform::json::value& v);
};

struct AccessTokenResponse {
  std::optional<std::string> access_token, error;
  static AccessTokenResponse from_json(const platform::json::value& v);
};

struct CopilotTokenResponse {
  std::string token;
  std::int64_t expires_at = 0;
  static CopilotTokenResponse from_json(const platform::json::value& v);
};

// POSTs {"client_id", "scope": "read:user"} to the device-code endpoint. Raises CopilotOAuthError "Failed to
// get device code: <status> - <body>", the JSON errors, or the HTTP client's error.
platform::Task<DeviceCodeResponse> request_device_code();
// Polls the access-token endpoint every `interval` seconds (5 more after each "slow_down") until it answers
// a token; "Authorization timed out" after `expires_in` seconds, "OAuth error: <code>" for other errors.
platform::Task<std::string> poll_for_access_token(std::string device_code, std::int32_t interval,
                                                  std::int32_t expires_in);
// Exchanges a GitHub token for a Copilot API token. Raises CopilotOAuthError "Failed to get Copilot token:
// <status> - <body>", the JSON errors, or the HTTP client's error.
platform::Task<CopilotTokenResponse> get_copilot_token(std::string github_token);
// The browser opener of the login (xdg-open, http and https only); never raises.
platform::Task<void> open_browser(std::string url);

}  // namespace oauth::copilot
