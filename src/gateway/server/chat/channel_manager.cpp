/*
 * Carries out the gateway's channel operations on the registry that the manager owns. Starting and
 * stopping pass straight through, while a send looks the channel up and then calls it directly.
 * The restore brings stored channels back in two steps, configuration before account starts, and
 * turns failures into log lines instead of returning them.
 */
#include "gateway/server/chat/channel_manager.hpp"

#include <utility>

namespace gateway::server {

platform::Task<channel::Result<void>> ChannelManager::start_channel(std::string channel_id,
                                                                    std::string account_id,
                                                                    boost::json::value config) {
  co_return co_await registry_.start(std::move(channel_id), std::move(account_id), std::move(config));
}

platform::Task<channel::Result<void>> ChannelManager::stop_channel(std::string channel_id,
                                                                   std::string account_id) {
  co_return co_await registry_.stop(std::move(channel_id), std::move(account_id));
}

platform::Task<channel::Result<channel::SendResult>> ChannelManager::send_message(std::string channel_id,
                                                                                  std::string recipient,
                                                                                  channel::Message message,
                                                                                  std::string account_id) {
  // The lookup comes first, so an unknown id is answered before the recipient and the message are
  // moved from.
  auto target = registry_.get(channel_id);
  if (!target) co_return channel::channel_not_found(channel_id);
  co_return co_await target->send(std::move(recipient), std::move(message), std::move(account_id));
}

platform::Task<void> ChannelManager::restore_states(internal::pino::Logger logger,
                                                    std::vector<PersistedChannelState> states) {
  for (auto& state : states) {
    // Ids are passed without being moved, since the warnings below still need them.
    auto configured = registry_.configure(state.channel_id, state.config);
    if (!configured.ok()) {
      co_await logger.warn("Failed to restore channel config for " + state.channel_id + ": " +
                           configured.error().display());
      // Skips the accounts as well: none is started on a channel whose configuration was refused.
      continue;
    }
    for (auto& account : state.accounts) {
      if (!account.auto_start) continue;
      // Awaited inside the loop, so an account's start has finished before the next one begins.
      auto started = co_await registry_.start(state.channel_id, account.account_id, account.config);
      if (!started.ok())
        co_await logger.warn("Failed to restore channel account " + state.channel_id + "/" +
                             account.account_id + ": " + started.error().display());
    }
  }
}

}  // namespace gateway::server
