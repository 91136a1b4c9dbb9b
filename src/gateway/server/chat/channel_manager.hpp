#pragma once
// The gateway's way to its chat channels: the channel registry, the messages the gateway sends on its own
// (progress of an agent turn) and the restore of stored channel states at start.

#include <string>
#include <vector>

#include "channel/registry.hpp"
#include "gateway/server/chat/channel_state.hpp"
#include "internal/pino/logger.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

class ChannelManager {
 public:
  channel::ChannelRegistry& registry() { return registry_; }
  const channel::ChannelRegistry& registry() const { return registry_; }

  channel::Result<void> configure_channel(const std::string& channel_id, channel::ChannelConfig config) {
    return registry_.configure(channel_id, std::move(config));
  }
  platform::Task<channel::Result<void>> start_channel(std::string channel_id, std::string account_id,
                                                      boost::json::value config);
  platform::Task<channel::Result<void>> stop_channel(std::string channel_id, std::string account_id);
  // The channel's own send; "Channel not found: <id>" for an id no channel is registered under.
  platform::Task<channel::Result<channel::SendResult>> send_message(std::string channel_id,
                                                                    std::string recipient,
                                                                    channel::Message message,
                                                                    std::string account_id);
  // Configures each state's channel, then starts its accounts marked for start, one after another. A refused
  // configuration or start is logged at Warn and the restore goes on.
  platform::Task<void> restore_states(internal::pino::Logger logger,
                                      std::vector<PersistedChannelState> states);

 private:
  channel::ChannelRegistry registry_;
};

}  // namespace gateway::server
