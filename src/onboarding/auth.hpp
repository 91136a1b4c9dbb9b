#pragma once
// The state of the Codex and Copilot logins of a home, their report, and starting or removing a login.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oauth/codex/login.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace onboarding {

struct OnboardingAuthProviderStatus {
  std::string provider;
  bool authenticated = false;
  std::optional<std::string> account_label, detail, default_model;
  std::vector<std::string> available_models;
  platform::json::value to_json() const;
};

struct OnboardingAuthStatus {
  std::vector<OnboardingAuthProviderStatus> providers;  // Codex, then Copilot
  std::vector<std::string> issues, next_steps;
  platform::json::value to_json() const;
};

platform::Task<OnboardingAuthStatus> collect_auth_status(std::string home);
inline platform::Task<OnboardingAuthStatus> auth_status(std::string home) {
  return collect_auth_status(std::move(home));
}
platform::Task<OnboardingAuthProviderStatus> codex_auth_provider_status(std::string home);
platform::Task<OnboardingAuthProviderStatus> copilot_auth_provider_status(std::string home,
                                                                          std::vector<std::string> models);
std::optional<oauth::codex::TokenClaims> codex_claims(const std::string& id_token);
std::string render_auth_status(const OnboardingAuthStatus& status);
std::string render_provider_suffix(const std::optional<std::string>& label,
                                   const std::optional<std::string>& detail);
// Runs the login of "codex" or "copilot" (exact words) and returns the line to show; another word returns
// "Unknown auth provider `<word>`". Raises what the login raises.
platform::Task<std::string> start_auth_flow(std::string provider, std::string home);
// Removes the stored login (a file kept through the user's own link emptied there, the link kept) and returns
// the line to show: that it was removed, or that there was none. Raises what the deletion raises.
platform::Task<std::string> clear_auth(std::string provider, std::string home);

}  // namespace onboarding
