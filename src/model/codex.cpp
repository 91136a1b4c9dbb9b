// Codex models: the ChatGPT Codex backend reached with the tokens of a stored ChatGPT login.

#include "model/loader.hpp"
#include "model/logger.hpp"
#include "platform/error.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace model {

// Turns a selector such as "codex/<model name>" into a Model that carries the tokens of a ChatGPT
// login. load_codex_model drives the rest: it checks the selector, looks for stored credentials in
// two places, starts a login if both the caller and the loader's options permit it, and builds the
// model. Failures of the credential source are caught and logged, and the caller then gets none
// instead of an exception.
std::optional<CodexModels> codex_model_from_selector(std::string_view selector) {
  // The whole text must match, case included, so a model name without the "codex/" prefix gives
  // none.
  for (CodexModels m : kAllCodexModels)
    if (selector == "codex/" + std::string(to_string(m))) return m;
  return std::nullopt;
}

Model codex_oauth_model(std::string access_token, std::string account_id, std::string refresh_token,
                        std::optional<std::string> id_token, CodexModels model) {
  // Designated initializers must follow the order in which the members are declared, so a new one
  // has to go in at its declared place.
  return Model::make({.api_key = "",
                      .base_url = std::string(default_base_url(SaaS::CodexOAuth)),
                      .name = std::string(to_string(model)),
                      .safe_zone_tokens = safe_zone_tokens(model),
                      .model_type = Type{SaaS::CodexOAuth},
                      .access_token = std::move(access_token),
                      .account_id = std::move(account_id),
                      .refresh_token = std::move(refresh_token),
                      .id_token = std::move(id_token)});
}

// The first place that has credentials decides. If loading them there fails, the error goes to the
// caller and the second place is not tried.
platform::Task<std::optional<CodexCredentials>> resolve_codex_credentials(
    CredentialSource& source, std::string root, std::optional<std::string> fallback_root) {
  if (co_await source.codex_credentials_exist(root)) co_return co_await source.codex_load_credentials(root);
  // load_codex_model passes no fallback, so its search runs from home_ to the source's
  // codex_home().
  std::string other = fallback_root ? *fallback_root : source.codex_home();
  if (co_await source.codex_credentials_exist(other)) co_return co_await source.codex_load_credentials(other);
  co_return std::nullopt;
}

platform::Task<std::optional<CodexCredentials>> Loader::start_codex_login() {
  co_await log(LogLevel::Info, "Codex OAuth credentials not found, starting login...");
  std::optional<CodexCredentials> creds;
  std::string failure;
  // The lambda writes to a local by reference, which holds because it is awaited here, while this
  // coroutine's frame is alive. An exception from the login becomes text for the log, and creds
  // stays empty.
  if (auto raised = co_await platform::failure_of(
          [&]() -> platform::Task<void> { creds = co_await options_.credentials->codex_login(home_); }))
    failure = platform::error_text(raised);
  if (!creds) co_await log(LogLevel::Error, "OAuth login failed: " + failure);
  co_return creds;
}

platform::Task<std::optional<Model>> Loader::load_codex_model(std::string selector, bool allow_login) {
  std::optional<CodexModels> which = codex_model_from_selector(selector);
  // Checked before any credentials are touched, so a mistyped selector can never start a login.
  if (!which) {
    co_await log(LogLevel::Error, "Unsupported Codex model selector '" + selector + "'");
    co_return std::nullopt;
  }
  std::optional<CodexCredentials> creds;
  // Credentials that exist but cannot be loaded end the call here. They do not fall through to a
  // login, which is kept for the case where none were found.
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        creds = co_await resolve_codex_credentials(*options_.credentials, home_, std::nullopt);
      })) {
    co_await log(LogLevel::Error, "Failed to load Codex OAuth credentials: " + platform::error_text(failure));
    co_return std::nullopt;
  }
  if (!creds) {
    // The caller asked for no login, so this is an ordinary miss and nothing is logged, unlike the
    // refusal by the loader's own option below.
    if (!allow_login) co_return std::nullopt;
    if (!options_.interactive_login) {
      // Servers and jobs never start a browser login; say why the selector did not resolve.
      co_await log(LogLevel::Error,
                   "Codex OAuth credentials not found; interactive login is not available here");
      co_return std::nullopt;
    }
    creds = co_await start_codex_login();
    if (!creds) co_return std::nullopt;
  }
  co_await log(LogLevel::Info, "Using Codex OAuth model '" + std::string(to_string(*which)) + "'");
  co_return codex_oauth_model(creds->access_token, creds->account_id, creds->refresh_token, creds->id_token,
                              *which);
}

}  // namespace model
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
