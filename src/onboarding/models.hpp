#pragma once
// The model selectors onboarding offers: every model of the configured providers ("<provider>/<id>") and the
// fixed choices of the Codex and Copilot logins, shorter selectors first, equal lengths by UTF-16 code units.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onboarding/config.hpp"

namespace onboarding {

const std::vector<std::string>& oauth_model_choices();
std::vector<std::string> discover_models_from_json(const std::optional<Json>& config);
std::vector<std::string> merge_model_choices(const std::vector<std::string>& choices);
// What the model loader the chats use finds for `home` and `cwd`: the number of configured providers (the
// providers files and tarnwick.json's models.providers) and the selectors of their models and of the model
// list. Unreadable files count for nothing.
struct LoadedProviders {
  std::int64_t provider_count = 0;
  std::vector<std::string> choices;
};
platform::Task<LoadedProviders> load_providers(std::string home, std::string cwd);
// Every choice: the loaded providers' and the configuration's models, then the login choices.
platform::Task<std::vector<std::string>> discover_models(std::string home, std::string cwd);
// Whether `selector` names a model a provider offers: one of `choices`, or one of a built-in provider with a
// catalogue of its own (qwen/, kimi/, kimi-coding/).
bool offered_model(const std::vector<std::string>& choices, std::string_view selector);
std::string render_model_list(const std::vector<std::string>& choices);

}  // namespace onboarding
