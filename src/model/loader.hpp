#pragma once
// The model loader: turns a model selector ("codex/gpt-5.4", "qwen/qwen-max", a configured provider's name
// and model id, a name from the model list, or nothing) into one ready Model.
//
// Usage:
//   auto loader = co_await model::Loader::create(std::nullopt, workspace_root, {.interactive_login = false});
//   std::optional<model::Model> m = co_await loader->get_model("qwen/qwen3-coder-plus");
//   std::vector<model::Model> all = co_await loader->models();
// or for one call: co_await model::load(std::nullopt, workspace_root, selector, options).
//
// Every get_model and models call first reloads the configuration files. A reload builds a new immutable
// state and swaps it in; a resolution in flight keeps the state it started with, so overlapping calls on one
// loader never see half-filled lists.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.hpp"
#include "model/credentials.hpp"
#include "model/model.hpp"
#include "platform/loop/async.hpp"

namespace plugin::portavel {
struct PortavelModel;
}

namespace model {

struct LoaderOptions {
  // Whether an explicit "codex/" or "copilot/" selector may start an interactive login when no credentials
  // are stored. Terminal front ends set it; servers and jobs leave it off and resolve from stored credentials
  // only.
  bool interactive_login = false;
  // Where Codex and Copilot logins come from; null means the stored logins of the OAuth packages.
  std::shared_ptr<CredentialSource> credentials = nullptr;
};

// The loaded configuration: the model list (in load order, duplicates included) and the provider map.
struct LoaderState {
  std::vector<Model> models;
  ProviderMap providers;
};

std::optional<CodexModels> codex_model_from_selector(std::string_view selector);
Model codex_oauth_model(std::string access_token, std::string account_id, std::string refresh_token,
                        std::optional<std::string> id_token, CodexModels model);
Model copilot_model(std::string copilot_token, std::string github_token, CopilotModels model);
// The Model of one gateway catalogue entry; requests go to `base_url`.
Model model_from_portavel_catalog(std::string base_url, const plugin::portavel::PortavelModel& entry);

class Loader {
 public:
  // `home` defaults to the user's home directory, `workspace_root` to the current directory ("failed to get
  // current working directory" when it cannot be read). Loads the configuration once.
  static platform::Task<std::shared_ptr<Loader>> create(std::optional<std::string> home,
                                                        std::optional<std::string> workspace_root,
                                                        LoaderOptions options = {});

  const std::string& home() const { return home_; }
  const std::string& workspace_root() const { return workspace_root_; }
  const LoaderOptions& options() const { return options_; }
  // The state of the last completed load.
  std::shared_ptr<const LoaderState> state() const { return state_; }

  // Re-reads the model and provider files and the configuration; raises a failed existence check.
  platform::Task<void> load();

  // Reloads, then resolves the selector (none: the default model). None when nothing resolves.
  platform::Task<std::optional<Model>> get_model(std::optional<std::string> selector);
  // Reloads, resolves the default model and returns the model list with the default appended when missing.
  platform::Task<std::vector<Model>> models();
  // Resolves against a loaded state without reloading.
  platform::Task<std::optional<Model>> resolve(std::shared_ptr<const LoaderState> state,
                                               std::optional<std::string> selector);

  // Configured providers alone.
  platform::Task<std::optional<Model>> load_first_provider_model(const LoaderState& state);
  platform::Task<std::optional<Model>> load_from_providers(const LoaderState& state,
                                                           std::string_view selector);

  // Provider loaders: a Model, or none when the provider is unavailable.
  platform::Task<std::optional<Model>> load_codex_model(std::string selector, bool allow_login);
  platform::Task<std::optional<Model>> load_copilot_model(std::string selector, bool allow_login);
  platform::Task<std::optional<Model>> load_qwen_model(std::string selector);
  platform::Task<std::optional<Model>> load_kimi_model(std::string selector);
  platform::Task<std::optional<Model>> load_kimi_coding_model(std::string selector);
  platform::Task<std::optional<Model>> load_openrouter_model(std::optional<std::string> model_name);
  platform::Task<std::optional<Model>> load_portavel_model(std::string selector);

  // API keys: project tarnwick.json, then the user's, then (except the general key) the environment.
  platform::Task<std::optional<std::string>> load_qwen_api_key();
  platform::Task<std::optional<std::string>> load_kimi_api_key();
  platform::Task<std::optional<std::string>> load_kimi_coding_api_key();
  platform::Task<std::optional<std::string>> load_tarnwick_api_key();

  // The interactive Codex login for `home`; none when it fails.
  platform::Task<std::optional<CodexCredentials>> start_codex_login();

  Loader(std::string home, std::string workspace_root, LoaderOptions options);

 private:
  std::string home_;
  std::string workspace_root_;
  LoaderOptions options_;
  std::shared_ptr<const LoaderState> state_;
};

// The stored Codex login for `root`, else for `fallback_root` (default: the user's home), else none.
platform::Task<std::optional<CodexCredentials>> resolve_codex_credentials(
    CredentialSource& source, std::string root, std::optional<std::string> fallback_root);

// A loader for one call.
platform::Task<std::optional<Model>> load(std::optional<std::string> home,
                                          std::optional<std::string> workspace_root,
                                          std::optional<std::string> selector, LoaderOptions options = {});

// Builds a loader's state from the files under the two roots (what Loader::load swaps in).
platform::Task<std::shared_ptr<const LoaderState>> load_state(std::string home, std::string workspace_root);

}  // namespace model
