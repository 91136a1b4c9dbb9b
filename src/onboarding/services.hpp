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

#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"

namespace onboarding {

// Applies the "services" object of a parsed tarnwick.json to the settings of this process. A member that
// is present but unusable is passed over (its setting keeps its value); the answer names each of those as
// "services.<group>.<member>: <what it must be>".
std::vector<std::string> apply_service_settings(const platform::json::value& config);

// Reads the home's tarnwick.json, when there is one holding valid JSON, and applies it; each passed-over
// member is reported on standard error as "tarnwick.json: <warning>; the default stays".
platform::Task<void> load_service_settings(std::string home);

}  // namespace onboarding
