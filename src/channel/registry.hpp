#pragma once
// The gateway's table of chat channels: per channel the configuration last given and the accounts started
// through the registry and not stopped since. It never asks a channel whether an account is running.

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel.hpp"

namespace channel {

struct ChannelEntry {
  std::shared_ptr<Channel> channel;
  ChannelConfig config;
  std::vector<std::string> account_ids;
};

class ChannelRegistry {
 public:
  // A new entry under the channel's id with the default configuration and no accounts (replacing an earlier
  // entry of that id).
  void register_channel(std::shared_ptr<Channel> channel);
  std::shared_ptr<Channel> get(const std::string& channel_id) const;
  // Stores the configuration, then gives it to the channel. Unknown id: Unknown "Channel not found: <id>".
  Result<void> configure(const std::string& channel_id, ChannelConfig config);
  // The channel's start; on success the account joins the entry's list (once).
  platform::Task<Result<void>> start(std::string channel_id, std::string account_id,
                                     boost::json::value config);
  // The channel's stop; on success every occurrence of the account leaves the list.
  platform::Task<Result<void>> stop(std::string channel_id, std::string account_id);
  std::optional<ChannelDock> get_dock(const std::string& channel_id) const;
  std::vector<ChannelDock> list_channels() const;

 private:
  ChannelEntry* find(const std::string& channel_id);
  const ChannelEntry* find(const std::string& channel_id) const;
  static ChannelDock dock_of(const ChannelEntry& entry);

  // Entries in the order their ids were first added. Held by pointer so an entry outlives a replacement
  // that happens while one of its channel's operations is suspended.
  std::vector<std::pair<std::string, std::shared_ptr<ChannelEntry>>> entries_;
};

// "Channel not found: <id>" as the Unknown case.
ChannelError channel_not_found(const std::string& channel_id);

}  // namespace channel
