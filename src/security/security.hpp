#pragma once
// The chat-security runtime of the gateway: direct-message scope, command policy, pairings and approvals,
// from tarnwick.json and the persisted state file "security/state.json" of the product directory. This
// build holds what onboarding needs of it: building the runtime loads the configuration and the state, and a
// state file that cannot be read or decoded fails the build with a clear error. Pairing and approvals come
// with the gateway.

#include <memory>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/json.hpp"

namespace security {

class SecurityRuntime {
 public:
  // Loads the configuration's "session.dmScope" (default "per-channel-peer") and the state file; raises
  // platform::Failure "Failed to load security state from <path>: <cause>" when the state file exists but
  // cannot be read or is not a JSON object.
  static platform::Task<std::shared_ptr<SecurityRuntime>> create(std::string home, std::string cwd);
  const std::string& dm_scope() const { return dm_scope_; }
  const platform::json::object& state() const { return state_; }
  // The state file of a home's suite.
  static std::string state_path(const std::string& home);

 private:
  std::string dm_scope_ = "per-channel-peer";
  platform::json::object state_;
};

}  // namespace security
