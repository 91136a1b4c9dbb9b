#pragma once
// Where the model loader gets the Codex and Copilot logins from. The default source uses the stored
// credentials of the OAuth packages; tests and embedders may hand the loader another source.

#include <memory>
#include <optional>
#include <string>

#include "platform/loop/async.hpp"

namespace model {

struct CodexCredentials {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::string account_id;
};

struct CopilotCredentials {
  std::string github_token;
  std::string copilot_token;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // Whether a stored Codex login exists for the root's suite.
  virtual platform::Task<bool> codex_credentials_exist(std::string root) = 0;
  // The stored Codex login of the root's suite; raises when it cannot be read.
  virtual platform::Task<CodexCredentials> codex_load_credentials(std::string root) = 0;
  // The user's home directory; raises "Failed to get home directory".
  virtual std::string codex_home() = 0;
  // The interactive Codex browser login for the root; raises when it fails.
  virtual platform::Task<CodexCredentials> codex_login(std::string root) = 0;
  // Valid Copilot credentials of the user's home (refreshed when about to expire); raises when unavailable.
  virtual platform::Task<CopilotCredentials> copilot_valid_credentials() = 0;
  // The interactive Copilot device login for the root; raises when it fails.
  virtual platform::Task<CopilotCredentials> copilot_login(std::string root) = 0;
};

// The source over the stored logins of the OAuth packages.
std::shared_ptr<CredentialSource> default_credential_source();

}  // namespace model
