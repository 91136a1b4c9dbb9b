/*
 * Serves the loader's credential requests by forwarding them to the Codex and Copilot OAuth
 * packages and converting their records to the loader's own structs. No state is held here, and an
 * exception from a package reaches the caller unchanged.
 */
#include "model/credentials.hpp"

#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"

namespace model {

namespace {

class StoredCredentials : public CredentialSource {
 public:
  platform::Task<bool> codex_credentials_exist(std::string root) override {
    co_return co_await oauth::codex::credentials_exist_for_workspace_root(std::move(root));
  }
  platform::Task<CodexCredentials> codex_load_credentials(std::string root) override {
    co_return from(co_await oauth::codex::load_credentials_for_workspace_root(std::move(root)));
  }
  std::string codex_home() override { return oauth::codex::get_home(); }
  platform::Task<CodexCredentials> codex_login(std::string root) override {
    co_return from(co_await oauth::codex::start_oauth_flow_for_workspace_root(std::move(root)));
  }
  platform::Task<CopilotCredentials> copilot_valid_credentials() override {
    co_return from(co_await oauth::copilot::get_valid_credentials());
  }
  platform::Task<CopilotCredentials> copilot_login(std::string root) override {
    co_return from(co_await oauth::copilot::start_oauth_flow_for_workspace_root(std::move(root)));
  }

 private:
  // Filled by position, so the order must follow the fields of CodexCredentials. An empty idToken
  // becomes none, so callers test for presence rather than for empty text.
  static CodexCredentials from(const oauth::codex::Credentials& c) {
    return {c.accessToken, c.refreshToken, c.idToken.empty() ? std::nullopt : std::optional(c.idToken),
            c.accountId};
  }
  // Both fields are strings: the GitHub token must stay first.
  static CopilotCredentials from(const oauth::copilot::Credentials& c) {
    return {c.github_token, c.copilot_token};
  }
};

}  // namespace

// Makes a new object on each call; having no fields, they are interchangeable.
std::shared_ptr<CredentialSource> default_credential_source() {
  return std::make_shared<StoredCredentials>();
}

}  // namespace model
