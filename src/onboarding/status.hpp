#pragma once
// The onboarding status report: whether tarnwick.json, the workspace, a primary model, providers, the gateway
// token and the Feishu credentials are in place, which plugins are enabled but missing and which logins are
// connected; every problem an issue with its next step.

#include <optional>
#include <string>
#include <vector>

#include "onboarding/auth.hpp"
#include "onboarding/config.hpp"

namespace onboarding {

struct OnboardingStatus {
  std::string home, cwd, config_path;
  // Whether the file at config_path exists; when it exists but cannot be used, config_error says why (in the
  // JSON form: the text form names it once, on standard error, as every reader of it does).
  bool config_exists = false;
  std::optional<std::string> config_error;
  std::string workspace_root, workspace_configured_from;
  std::vector<std::string> workspace_files;
  std::optional<std::string> primary_model;
  std::int64_t provider_count = 0;
  std::optional<std::int32_t> gateway_port;
  bool has_gateway_token = false, feishu_enabled = false, feishu_ready = false;
  std::vector<std::string> available_models;
  OnboardingAuthStatus auth;
  std::int64_t plugin_count = 0;
  std::vector<std::string> issues, next_steps;
  platform::json::value to_json() const;
};

platform::Task<OnboardingStatus> collect_status(std::string home, std::string cwd);
std::string render_status(const OnboardingStatus& status);

std::optional<std::string> find_primary_model(const std::optional<Json>& config);
std::int64_t provider_count(const std::optional<Json>& config);
std::optional<std::int32_t> gateway_port(const std::optional<Json>& config);
bool has_gateway_token(const std::optional<Json>& config);
bool feishu_enabled(const std::optional<Json>& config);
bool feishu_ready(const std::optional<Json>& config);

}  // namespace onboarding
