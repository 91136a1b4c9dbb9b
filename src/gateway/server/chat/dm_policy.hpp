#pragma once
// The direct-message policy of a channel account, from the gateway's channel state: the persisted account
// entries first, then the account's settings in the channel configuration, each as "dm_policy" or
// "dmPolicy". An account that sets none is under "pairing": only chats the operator approved reach the
// agent. Only the exact word "pairing" restricts; every other word, "open" included, lets every sender in.

#include <string>
#include <string_view>

#include "gateway/server/chat/channel_state.hpp"

namespace gateway::server {

inline constexpr std::string_view kDefaultDmPolicy = "pairing";

std::string configured_dm_policy(const ChannelStateStore& store, const std::string& channel_id,
                                 const std::string& account_id);

}  // namespace gateway::server
