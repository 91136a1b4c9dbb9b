#include "model/credentials.hpp"

#include "model/sys.hpp"
#include "platform/error.hpp"
#include "trelmont/os/os.hpp"

namespace model {

namespace {

// Raised by a login that this build cannot run.
class NoInteractiveLogin : public platform::PlatformError {
 public:
  NoInteractiveLogin() : PlatformError("No interactive login is available; store the login's credentials first") {}
};

class StoredCredentials : public CredentialSource {
 public:
  platform::Task<bool> codex_credentials_exist(std::string root) override {
    std::string suite = sys::suite_root_for_workspace_root(root);
    if (co_await sys::exists(sys::product_artifact(suite, "tarnwick", "credentials/codex-credentials.json")))
      co_return true;
    co_return co_await sys::exists(suite + "/.codex/auth.json");
  }
  platform::Task<CodexCredentials> codex_load_credentials(std::string root) override {
    throw platform::PlatformError("Codex credential store is not available");
    co_return CodexCredentials{};
  }
  std::string codex_home() override {
    try {
      return trelmont::os::home();
    } catch (const std::exception&) {
      throw platform::Failure("Failed to get home directory");
    }
  }
  platform::Task<CodexCredentials> codex_login(std::string) override {
    throw NoInteractiveLogin();
    co_return CodexCredentials{};
  }
  platform::Task<CopilotCredentials> copilot_valid_credentials() override {
    throw platform::PlatformError("Copilot credentials file not found");
    co_return CopilotCredentials{};
  }
  platform::Task<CopilotCredentials> copilot_login(std::string) override {
    throw NoInteractiveLogin();
    co_return CopilotCredentials{};
  }
};

}  // namespace

std::shared_ptr<CredentialSource> default_credential_source() { return std::make_shared<StoredCredentials>(); }

}  // namespace model
