#pragma once
// Chat conversations of the gateway's channels: the session key that names one conversation, the reading
// of the channels' stop requests, the registry of running agent turns (so a stop request reaches the turn
// of its chat) and the per-key lock that runs the turns of one conversation one at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "channel/message.hpp"
#include "internal/keyed_lock/keyed_lock.hpp"

namespace gateway::server {

// The conversation key of a chat under a direct-message scope:
//   "main"             -> channel:account:main (every chat and thread of the account share it)
//   "per-channel-peer" -> channel:chat
//   anything else      -> channel:account:chat
// and, unless the scope is "main", ":" + thread when the thread is present and not blank (appended as given).
std::string channel_session_key(std::string_view channel_id, std::string_view account_id,
                                std::string_view chat_id, const std::optional<std::string>& thread_id,
                                std::string_view dm_scope);
std::string message_session_key(std::string_view channel_id, std::string_view account_id,
                                const channel::Message& message, std::string_view dm_scope);

// A channel's request to stop the running answer of a chat: event type "cancel" or "force_cancel" with data
// {"chat_id": string, "thread_id"?: string}. Anything else is no request.
struct ChannelStopRequest {
  bool force = false;
  std::string chat_id;
  std::optional<std::string> thread_id;
};
std::optional<ChannelStopRequest> read_stop_request(std::string_view event_type,
                                                    const boost::json::value& data);

// The running agent turns, by session key. A turn registers how to cancel it and gets an id; clearing with
// that id removes the entry only while it is still the turn's own, so a later turn of the key keeps its
// entry when an earlier one ends.
class ActiveChannelSessions {
 public:
  using TurnId = std::uint64_t;
  TurnId register_turn(const std::string& key, std::function<void()> cancel);
  void clear(const std::string& key, TurnId id);
  // Whether the key's entry is still the turn's own (a force cancel removes it before the turn ends).
  bool owns(const std::string& key, TurnId id) const {
    auto it = turns_.find(key);
    return it != turns_.end() && it->second.id == id;
  }
  // Cancels the registered turn; false when none is registered. The entry stays until the turn ends.
  bool cancel(const std::string& key) const;
  // Cancels the registered turn and removes the entry at once; true when one was registered.
  bool force_cancel(const std::string& key);
  // Removes the entry without cancelling (the turn was told already).
  void forget(const std::string& key) { turns_.erase(key); }
  bool contains(const std::string& key) const { return turns_.contains(key); }

 private:
  struct Turn {
    TurnId id;
    std::function<void()> cancel;
  };
  std::map<std::string, Turn, std::less<>> turns_;
  TurnId next_ = 0;
};

// One-at-a-time turns per session key. `lock` waits until no other holder of the key remains; the returned
// guard releases on destruction. Keys without holders or waiters take no memory.
using SessionTurnLocks = internal::keyed_lock::KeyedLocks;
}  // namespace gateway::server
