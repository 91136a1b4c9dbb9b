#include "gateway/server/chat/dm_policy.hpp"

#include <optional>

namespace gateway::server {

namespace {

std::optional<std::string> policy_of(const boost::json::value& settings) {
  const auto* o = settings.if_object();
  if (!o) return std::nullopt;
  for (std::string_view name : {"dm_policy", "dmPolicy"})
    if (const auto* v = o->if_contains(name); v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

}  // namespace

std::string configured_dm_policy(const ChannelStateStore& store, const std::string& channel_id,
                                 const std::string& account_id) {
  if (!store.contains(channel_id)) return std::string(kDefaultDmPolicy);
  auto state = store.ensure_channel_state(channel_id);
  for (const auto& account : state.accounts)
    if (account.account_id == account_id)
      if (auto policy = policy_of(account.config)) return *policy;
  if (const auto* settings = state.config.accounts.if_contains(account_id))
    if (auto policy = policy_of(*settings)) return *policy;
  return std::string(kDefaultDmPolicy);
}

}  // namespace gateway::server
