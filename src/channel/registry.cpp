/*
 * Keeps the channels in an ordered list and forwards configure, start and stop to them, recording
 * the settings and started accounts as it goes. Docks are computed from those records on request.
 * Start and stop can suspend while the table changes, so they hold their own share of the entry
 * and update the account list only after the channel reports success.
 */
#include "channel/registry.hpp"

#include <algorithm>

namespace channel {

ChannelError channel_not_found(const std::string& channel_id) {
  return ChannelError::unknown("Channel not found: " + channel_id);
}

void ChannelRegistry::register_channel(std::shared_ptr<Channel> channel) {
  // The id is read first because the channel pointer is moved into the entry on the next line.
  std::string id = channel->id();
  auto entry = std::make_shared<ChannelEntry>(ChannelEntry{std::move(channel), default_config(), {}});
  for (auto& [key, existing] : entries_) {
    if (key == id) {
      // The new entry keeps the old one's place in the list. The earlier channel isn't stopped,
      // and its recorded accounts go with its entry.
      existing = std::move(entry);
      return;
    }
  }
  entries_.emplace_back(std::move(id), std::move(entry));
}

// The raw pointer doesn't keep the entry alive, so it must not be held across a suspension; start
// and stop copy the shared pointer instead.
ChannelEntry* ChannelRegistry::find(const std::string& channel_id) {
  for (auto& [key, entry] : entries_)
    if (key == channel_id) return entry.get();
  return nullptr;
}

const ChannelEntry* ChannelRegistry::find(const std::string& channel_id) const {
  return const_cast<ChannelRegistry*>(this)->find(channel_id);
}

std::shared_ptr<Channel> ChannelRegistry::get(const std::string& channel_id) const {
  const ChannelEntry* entry = find(channel_id);
  return entry ? entry->channel : nullptr;
}

Result<void> ChannelRegistry::configure(const std::string& channel_id, ChannelConfig config) {
  ChannelEntry* entry = find(channel_id);
  if (!entry) return channel_not_found(channel_id);
  // Copied here because the channel receives the original by move.
  entry->config = config;
  entry->channel->configure(std::move(config));
  return {};
}

platform::Task<Result<void>> ChannelRegistry::start(std::string channel_id, std::string account_id,
                                                    boost::json::value config) {
  std::shared_ptr<ChannelEntry> entry;
  for (auto& [key, e] : entries_)
    if (key == channel_id) entry = e;
  if (!entry) co_return channel_not_found(channel_id);
  std::shared_ptr<Channel> channel = entry->channel;
  Result<void> result = co_await channel->start(account_id, std::move(config));
  // Checked after the wait, so two overlapping starts of one account still leave a single record.
  // If the channel was replaced meanwhile, the account joins the old entry and not the listed one.
  if (result.ok() &&
      std::find(entry->account_ids.begin(), entry->account_ids.end(), account_id) == entry->account_ids.end())
    entry->account_ids.push_back(account_id);
  co_return result;
}

platform::Task<Result<void>> ChannelRegistry::stop(std::string channel_id, std::string account_id) {
  std::shared_ptr<ChannelEntry> entry;
  for (auto& [key, e] : entries_)
    if (key == channel_id) entry = e;
  if (!entry) co_return channel_not_found(channel_id);
  std::shared_ptr<Channel> channel = entry->channel;
  Result<void> result = co_await channel->stop(account_id);
  // A failed stop keeps the account listed, so the dock still shows the channel as running.
  if (result.ok()) std::erase(entry->account_ids, account_id);
  co_return result;
}

ChannelDock ChannelRegistry::dock_of(const ChannelEntry& entry) {
  ChannelDock dock;
  dock.id = entry.channel->id();
  dock.meta = entry.channel->meta();
  dock.capabilities = entry.channel->capabilities();
  // Means enabled in the stored settings: a channel configured with enabled false still reports
  // false.
  dock.is_configured = entry.config.enabled;
  dock.is_running = !entry.account_ids.empty();
  dock.account_ids = entry.account_ids;
  return dock;
}

std::optional<ChannelDock> ChannelRegistry::get_dock(const std::string& channel_id) const {
  const ChannelEntry* entry = find(channel_id);
  if (!entry) return std::nullopt;
  return dock_of(*entry);
}

std::vector<ChannelDock> ChannelRegistry::list_channels() const {
  std::vector<ChannelDock> out;
  for (const auto& [key, entry] : entries_) out.push_back(dock_of(*entry));
  return out;
}

}  // namespace channel
