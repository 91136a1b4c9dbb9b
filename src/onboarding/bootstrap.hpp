#pragma once
// Creating and updating tarnwick.json without losing what the user wrote: the template fills in what is
// missing, the command-line options go on top, the result is written back, the workspace is made ready and
// the status collected.

#include <optional>
#include <string>
#include <vector>

#include "onboarding/status.hpp"

namespace onboarding {

struct OnboardingOptions {
  std::optional<std::string> model, agent_cwd, workspace;
  std::optional<std::int32_t> gateway_port;
  std::optional<std::string> gateway_token;
  std::optional<bool> feishu_enabled;
  std::optional<std::string> feishu_app_id, feishu_app_secret;
};

OnboardingOptions onboarding_options(std::optional<std::string> model = std::nullopt,
                                     std::optional<std::string> agent_cwd = std::nullopt,
                                     std::optional<std::string> workspace = std::nullopt,
                                     std::optional<std::int32_t> gateway_port = std::nullopt,
                                     std::optional<std::string> gateway_token = std::nullopt,
                                     std::optional<bool> feishu_enabled = std::nullopt,
                                     std::optional<std::string> feishu_app_id = std::nullopt,
                                     std::optional<std::string> feishu_app_secret = std::nullopt);

struct OnboardingApplyResult {
  std::string status;  // "created" or "updated"
  std::string config_path, workspace_root;
  std::vector<std::string> created, preserved;
  OnboardingStatus onboarding;
  platform::json::value to_json() const;
};

// Loads tarnwick.json, fills in what the template has and the file lacks, sets the options, writes it and
// makes the workspace ready (init).
platform::Task<OnboardingApplyResult> bootstrap_with_options(std::string home, std::string cwd,
                                                             OnboardingOptions options);
// The same for a command that only sets keys (switch, the model a login makes the primary one): an existing
// file keeps every other key as it is, in its order, and only the options' keys change; a new file is the
// template with them.
platform::Task<OnboardingApplyResult> set_config_options(std::string home, std::string cwd,
                                                         OnboardingOptions options);
Json apply_options(const Json& config, const OnboardingOptions& options);
std::string config_dir(const std::string& config_path);
std::string render_bootstrap_result(const OnboardingApplyResult& result);
std::string render_config_with_options(const std::string& home, const OnboardingOptions& options);

}  // namespace onboarding
