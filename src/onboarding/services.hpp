#pragma once
// The "services" object of tarnwick.json: where the web tools and the logins connect, their limits, and the
// OCR tool's interpreter. Each member is optional; an absent one keeps the built-in default:
//
//   "services": {
//     "web": {"duckduckgoApiBase": "https://api.duckduckgo.com", "duckduckgoPageBase":
//     "https://duckduckgo.com",
//             "bingBase": "https://www.bing.com", "allowInternalHosts": false, "fetchTimeoutMs": 45000,
//             "maxBodyBytes": 16777216},
//     "codexLogin": {"issuer": "https://auth.openai.com", "clientId": "app_EMoamEEZ73f0CkXaXp7hrann",
//                    "callbackPort": 1455, "loginTimeoutMs": 300000},
//     "copilotLogin": {"githubApiBase": "https://api.github.com", "githubWebBase": "https://github.com",
//                      "clientId": "Iv1.b507a08c87ecfe98"},
//     "unlimitedOcr": {"python": "/usr/bin/python3"}
//   }
//
// Bases are http(s) origins (scheme, host, optional port, no path). Only the home's file is read, never a
// working directory's: these settings decide where stored login tokens are sent, which hosts a model may
// reach and which program runs, so a checked-out project must not be able to set them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace onboarding {

// Applies the "services" object of a parsed tarnwick.json to the settings of this process. A member that
// is present but unusable is passed over (its setting keeps its value); the answer names each of those as
// "services.<group>.<member>: <what it must be>".
std::vector<std::string> apply_service_settings(const platform::json::value& config);

// Reads the home's tarnwick.json, when there is one holding valid JSON, and applies it; each passed-over
// member is reported on standard error as "tarnwick.json: <warning>; the default stays".
platform::Task<void> load_service_settings(std::string home);

// The settings that decide who may connect to the gateway and the coding daemon, where the gateway client
// sends its token and which origins and hosts the servers trust:
//
//   "gateway": {"port": 18123, "auth": {"token": "..."}, "allowed_origins": [...], "allowed_hosts": [...]}
//   "daemon": {"allowed_origins": [...], "allow_other_users": false}
//
// They are read from the home's tarnwick.json only, as the "services" object is: a project a user checks
// out must not be able to hand itself the gateway's token, widen who may connect or pick where a token goes.
struct TrustSettings {
  std::optional<std::int32_t> gateway_port;
  std::optional<std::string> gateway_token;
  std::vector<std::string> gateway_allowed_origins;
  std::vector<std::string> gateway_allowed_hosts;
  std::vector<std::string> daemon_allowed_origins;
  bool daemon_allow_other_users = false;
};

// The dotted names of the trust settings, in the order above.
const std::vector<std::string>& trust_keys();
// The trust settings a parsed tarnwick.json holds (unusable members keep the defaults).
TrustSettings trust_settings_of(const platform::json::value& config);
// The trust keys a parsed tarnwick.json sets, in the order of trust_keys().
std::vector<std::string> trust_keys_set(const platform::json::value& config);

// The trust settings of the home's tarnwick.json. When `cwd`'s own tarnwick.json is another file and sets
// any of them, each such key is reported on standard error as "tarnwick.json: <path> sets <key>, which is
// read only from <home's path>; the project's value is ignored".
platform::Task<TrustSettings> load_trust_settings(std::string home, std::string cwd);

}  // namespace onboarding
