#include "onboarding/models.hpp"

#include <algorithm>

#include "model/loader.hpp"
#include "onboarding/report_line.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"

namespace onboarding {

namespace {

void sort_choices(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    std::size_t la = platform::utf::utf16_length(a), lb = platform::utf::utf16_length(b);
    if (la != lb) return la < lb;
    return platform::utf::less_utf16(a, b);
  });
}

void add_unique(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

}  // namespace

const std::vector<std::string>& oauth_model_choices() {
  static const std::vector<std::string> choices = {
      "codex/gpt-5.6-sol",       "codex/gpt-5.3-codex",    "copilot/gpt-5.2",
      "copilot/gpt-5-codex",     "copilot/gpt-5.1-codex",  "copilot/claude-sonnet-4.5",
      "copilot/claude-opus-4.5", "copilot/gemini-2.5-pro", "copilot/grok-code-fast-1"};
  return choices;
}

std::vector<std::string> discover_models_from_json(const std::optional<Json>& config) {
  std::vector<std::string> out;
  if (!config || !config->is_object()) return out;
  const auto* models = config->get_object().if_contains("models");
  if (!models || !models->is_object()) return out;
  const auto* providers = models->get_object().if_contains("providers");
  if (!providers || !providers->is_object()) return out;
  for (const auto& p : providers->get_object()) {
    if (!p.value().is_object()) continue;
    const auto* list = p.value().get_object().if_contains("models");
    if (!list || !list->is_array()) continue;
    for (const auto& m : list->get_array()) {
      if (auto id = json_string_field(m, "id")) add_unique(out, std::string(p.key()) + "/" + *id);
    }
  }
  sort_choices(out);
  return out;
}

std::vector<std::string> merge_model_choices(const std::vector<std::string>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) add_unique(out, c);
  for (const auto& c : oauth_model_choices()) add_unique(out, c);
  sort_choices(out);
  return out;
}

platform::Task<LoadedProviders> load_providers(std::string home, std::string cwd) {
  LoadedProviders out;
  std::optional<std::shared_ptr<model::Loader>> created;
  if (co_await platform::failure_of(model::Loader::create(home, cwd), created)) co_return out;
  std::shared_ptr<model::Loader> loader = std::move(*created);
  auto state = loader->state();
  out.provider_count = static_cast<std::int64_t>(state->providers.size());
  for (const auto& [name, provider] : state->providers)
    for (const auto& m : provider.models) add_unique(out.choices, name + "/" + m.id);
  for (const auto& m : state->models) add_unique(out.choices, m.name);
  co_return out;
}

platform::Task<std::vector<std::string>> discover_models(std::string home, std::string cwd) {
  auto loaded = co_await load_config(home, cwd);
  auto providers = co_await load_providers(home, cwd);
  std::vector<std::string> choices = providers.choices;
  for (const auto& c : discover_models_from_json(loaded.value)) add_unique(choices, c);
  co_return merge_model_choices(choices);
}

bool offered_model(const std::vector<std::string>& choices, std::string_view selector) {
  if (std::find(choices.begin(), choices.end(), selector) != choices.end()) return true;
  for (std::string_view builtin : {"qwen/", "kimi/", "kimi-coding/"})
    if (selector.starts_with(builtin) && selector.size() > builtin.size()) return true;
  return false;
}

std::string render_model_list(const std::vector<std::string>& choices) {
  std::string out = "Available model choices\n\n";
  if (choices.empty()) return out + "No configured provider models were found.";
  for (const auto& c : choices) out += "- " + one_line(c) + "\n";
  return out +
         "\nSwitch with `tarnwick onboard switch <model>`.\nFor Codex, connect first with `tarnwick onboard "
         "auth "
         "codex`.";
}

}  // namespace onboarding
