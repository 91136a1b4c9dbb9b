#pragma once
// The gateway's memory of its chat channels: for each channel the last configuration applied and the
// accounts started or stopped through the channel API, with whether each is started again at start-up. Held
// in memory in insertion order and mirrored to channels.json of the gateway state directory, which holds
// account secrets and is therefore written owner-only, always as a whole by atomic replace.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channel/records.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

struct PersistedChannelAccount {
  std::string account_id;
  boost::json::value config = boost::json::object();  // as given to channels.start; {} after channels.stop
  bool auto_start = false;

  boost::json::value to_json() const;
  // Raises platform::json::DecodeError with the path of the offending value.
  static PersistedChannelAccount from_json(const boost::json::value& v, const channel::Path& path = {});
  friend bool operator==(const PersistedChannelAccount&, const PersistedChannelAccount&) = default;
};

struct PersistedChannelState {
  std::string channel_id;
  channel::ChannelConfig config;
  std::vector<PersistedChannelAccount> accounts;

  boost::json::value to_json() const;
  static PersistedChannelState from_json(const boost::json::value& v, const channel::Path& path = {});
  friend bool operator==(const PersistedChannelState&, const PersistedChannelState&) = default;
};

class ChannelStateStore {
 public:
  explicit ChannelStateStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Replaces the states by the file's. A missing file changes nothing. A read failure is raised unchanged;
  // a file that does not parse or decode leaves the store unchanged, is moved aside to
  // "<path>.corrupt-<epoch ms>" so that the next save does not destroy it, and raises
  // "Failed to load channel state from <path>: <cause>".
  platform::Task<void> load();
  // Writes every state; raises the file-system error (memory keeps the change). Overlapping saves end with
  // the file holding the latest one issued.
  platform::Task<void> save();
  // Sets the channel's configuration, keeping only the account entries it still names; then saves.
  platform::Task<void> save_config(std::string channel_id, channel::ChannelConfig config);
  // Records one account at the end of its channel's list (replacing an earlier entry); then saves.
  platform::Task<void> save_account_runtime(std::string channel_id, std::string account_id,
                                            boost::json::value config, bool auto_start);

  std::vector<PersistedChannelState> list_states() const;
  // Sets a state in memory only (used for states taken from the configuration file).
  void put(PersistedChannelState state);
  bool contains(const std::string& channel_id) const;
  // The channel's state, or a default one (not added to the store).
  PersistedChannelState ensure_channel_state(const std::string& channel_id) const;

 private:
  std::string path_;
  std::vector<std::pair<std::string, PersistedChannelState>> states_;
  platform::Semaphore write_lock_{1};
  std::uint64_t issued_ = 0;
  std::uint64_t written_ = 0;
};

// The free form of the store's lookup.
inline PersistedChannelState ensure_channel_state(const ChannelStateStore& store,
                                                  const std::string& channel_id) {
  return store.ensure_channel_state(channel_id);
}

}  // namespace gateway::server
