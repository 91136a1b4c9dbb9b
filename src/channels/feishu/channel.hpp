#pragma once
// The state of the Feishu/Lark channel extension: one shared, mutable record per channel that webhook
// intake, the long connection, queue workers and monitor sockets all read and change on the one event loop.
// Maps keep their entries in insertion order.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/extension.hpp"
#include "channels/feishu/account.hpp"
#include "channels/feishu/client.hpp"

namespace channels::feishu {

// An insertion-ordered map from text keys.
template <class V>
class OrderedMap {
 public:
  V* find(const std::string& key) {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  const V* find(const std::string& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  V& put(const std::string& key, V value) {
    if (V* at = find(key)) return *at = std::move(value);
    return items_.emplace_back(key, std::move(value)).second;
  }
  bool erase(const std::string& key) {
    return std::erase_if(items_, [&](const auto& e) { return e.first == key; }) > 0;
  }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, V>> items_;
};

struct QueuedFeishuMessage {
  std::string account_id;
  channel::Message message;
};

struct FeishuReactionIndicatorState {
  std::string message_id;
  std::string reaction_id;
  std::string emoji_type;
};

struct FeishuWebSocketChunkState {
  std::map<std::int64_t, std::string> parts;  // chunk index -> payload bytes
};

struct FeishuChannelState {
  channel::ChannelConfig config = channel::default_config();
  OrderedMap<FeishuAccountConfig> accounts;
  OrderedMap<FeishuClient> clients;
  OrderedMap<bool> running;
  OrderedMap<std::string> user_name_cache;
  OrderedMap<channel::WebSocketConnection> monitor_connections;
  std::optional<channel::ExtensionContext> extension_context;
  std::deque<std::string> recent_event_ids;    // at most 256
  std::deque<std::string> recent_message_ids;  // at most 256
  OrderedMap<std::vector<QueuedFeishuMessage>> message_queues;
  OrderedMap<bool> processing_queues;
  OrderedMap<bool> cancelled_queues;
  OrderedMap<FeishuReactionIndicatorState> reaction_indicators;
  OrderedMap<FeishuWebSocketChunkState> websocket_chunks;  // keys begin with "<account id>:"
  std::shared_ptr<channel::MessageHandler> message_handler;
};

// A handle to one shared state record: copies see the same state.
class FeishuChannel {
 public:
  FeishuChannel() : state_(std::make_shared<FeishuChannelState>()) {}

  void set_message_handler(std::shared_ptr<channel::MessageHandler> handler) {
    state_->message_handler = std::move(handler);
  }
  // Through the registration context's logger; dropped without a context or a logger.
  void log_info(const std::string& message) const;
  void log_warn(const std::string& message) const;

  FeishuChannelState& state() const { return *state_; }

 private:
  std::shared_ptr<FeishuChannelState> state_;
};

}  // namespace channels::feishu
