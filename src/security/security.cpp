#include "security/security.hpp"

#include "model/config.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace security {

std::string SecurityRuntime::state_path(const std::string& home) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                             "tarnwick", "security/state.json");
}

platform::Task<std::shared_ptr<SecurityRuntime>> SecurityRuntime::create(std::string home, std::string cwd) {
  auto rt = std::make_shared<SecurityRuntime>();
  // The configuration of the working directory's suite, else the home's; a file that does not parse is
  // passed over as the other readers of tarnwick.json do.
  std::vector<std::string> candidates{model::tarnwick_root_config_path(cwd)};
  if (home != cwd) candidates.push_back(model::tarnwick_root_config_path(home));
  for (const auto& candidate : candidates) {
    std::optional<platform::json::value> config;
    try {
      if (co_await trelmont::fsx::exists(candidate))
        config = platform::json::parse(co_await trelmont::fsx::read_record_file(candidate));
    } catch (const std::exception&) {
      if (platform::is_cancellation(std::current_exception())) throw;
    }
    if (!config) continue;
    if (const auto* obj = config->if_object())
      if (const auto* session = obj->if_contains("session"); session && session->is_object())
        if (const auto* scope = session->get_object().if_contains("dmScope"); scope && scope->is_string())
          rt->dm_scope_ = std::string(scope->get_string());
    break;
  }
  std::string path = state_path(home);
  if (co_await trelmont::fsx::exists(path)) {
    std::optional<std::string> failure;
    try {
      auto v = platform::json::parse(co_await trelmont::fsx::read_record_file(path));
      if (!v.is_object()) throw platform::Failure("not a JSON object");
      rt->state_ = v.get_object();
    } catch (const std::exception& e) {
      if (platform::is_cancellation(std::current_exception())) throw;
      failure = platform::error_text(e);
    }
    if (failure) throw platform::Failure("Failed to load security state from " + path + ": " + *failure);
  }
  co_return rt;
}

}  // namespace security
