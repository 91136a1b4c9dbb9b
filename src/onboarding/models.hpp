#pragma once
// The model selectors onboarding offers: every model of the configured providers ("<provider>/<id>") and the
// fixed choices of the Codex and Copilot logins, shorter selectors first, equal lengths by UTF-16 code units.

#include <optional>
#include <string>
#include <vector>

#include "onboarding/config.hpp"

namespace onboarding {

const std::vector<std::string>& oauth_model_choices();
std::vector<std::string> discover_models_from_json(const std::optional<Json>& config);
std::vector<std::string> merge_model_choices(const std::vector<std::string>& choices);
platform::Task<std::vector<std::string>> discover_models(std::string home, std::string cwd);
std::string render_model_list(const std::vector<std::string>& choices);

}  // namespace onboarding
