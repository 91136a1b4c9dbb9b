// Copilot models: the Copilot chat API reached with a short-lived Copilot API token.

#include "model/loader.hpp"
#include "model/logger.hpp"
#include "oauth/copilot/credentials.hpp"
#include "platform/error.hpp"
#include "trelmont/os/os.hpp"

namespace model {

// The Copilot token becomes the API key and the GitHub token the refresh token. Both are plain
// strings, and CopilotCredentials lists them the other way round, so a swap would compile
// unnoticed.
Model copilot_model(std::string copilot_token, std::string github_token, CopilotModels model) {
  return Model::make({.api_key = std::move(copilot_token),
                      .base_url = std::string(default_base_url(SaaS::Copilot)),
                      .name = std::string(to_string(model)),
                      .safe_zone_tokens = safe_zone_tokens(model),
                      .model_type = Type{SaaS::Copilot},
                      .refresh_token = std::move(github_token)});
}

// Gives none only when no credentials can be had; an unknown selector still gives a model.
platform::Task<std::optional<Model>> Loader::load_copilot_model(std::string selector, bool allow_login) {
  std::optional<CopilotCredentials> creds;
  std::string failure;
  // An exception from the credential source ends up in `raised` instead of leaving the coroutine,
  // and `creds` stays empty. The text is kept because the message for non-interactive callers
  // needs it.
  if (auto raised = co_await platform::failure_of([&]() -> platform::Task<void> {
        creds = co_await options_.credentials->copilot_valid_credentials();
      }))
    failure = platform::error_text(raised);
  if (!creds) {
    // Returns without logging, even when a failure text is at hand.
    if (!allow_login) co_return std::nullopt;
    if (!options_.interactive_login) {
      // Servers and jobs never start a device login; report the credential error instead.
      co_await log(LogLevel::Error,
                   "Copilot credentials unavailable; interactive login is not available here: " + failure);
      co_return std::nullopt;
    }
    co_await log(LogLevel::Info, "Copilot credentials not found, starting login...");
    if (auto login_failure = co_await platform::failure_of([&]() -> platform::Task<void> {
          // The login is made for the home directory that get_home names, not for the workspace.
          creds = co_await options_.credentials->copilot_login(oauth::copilot::get_home());
        })) {
      co_await log(LogLevel::Error, "Copilot OAuth login failed: " + platform::error_text(login_failure));
      co_return std::nullopt;
    }
  }
  CopilotModels which = CopilotModels::Gpt41;
  bool found = false;
  // Casts 0 up to the count to the enum, so its values must run from zero without gaps. The match
  // is exact, including case and the "copilot/" prefix.
  for (int i = 0; i < kCopilotModelCount && !found; ++i) {
    auto m = static_cast<CopilotModels>(i);
    if (selector == "copilot/" + std::string(to_string(m))) {
      which = m;
      found = true;
    }
  }
  if (!found) co_await log(LogLevel::Warn, "Unknown Copilot model '" + selector + "', using gpt-4.1");
  co_await log(LogLevel::Info, "Using Copilot model '" + std::string(to_string(which)) + "'");
  co_return copilot_model(creds->copilot_token, creds->github_token, which);
}

}  // namespace model
