/*
 * Names conversations and tracks the agent turn running in each. A message is reduced to a session
 * key, under which its turn can be registered with a cancel callback. A stop request is read into
 * chat and thread ids, the parts needed to form the same key, so both sides must use the same
 * scope, channel and account. Turn ids keep an ended turn from removing its successor's entry.
 */
#include "gateway/server/chat/channel_sessions.hpp"

#include <utility>

namespace gateway::server {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

std::string channel_session_key(std::string_view channel_id, std::string_view account_id,
                                std::string_view chat_id, const std::optional<std::string>& thread_id,
                                std::string_view dm_scope) {
  std::string key(channel_id);
  // Returns before the thread is looked at, so account "main" of "feishu" gives "feishu:main:main"
  // for any chat or thread.
  if (dm_scope == "main") return key.append(":").append(account_id).append(":main");
  if (dm_scope == "per-channel-peer")
    key.append(":").append(chat_id);
  else
    key.append(":").append(account_id).append(":").append(chat_id);
  // Blankness only decides whether the thread is added; its spaces are not trimmed, so "t1" and "
  // t1 " name different conversations.
  if (thread_id && !blank(*thread_id)) key.append(":").append(*thread_id);
  return key;
}

std::string message_session_key(std::string_view channel_id, std::string_view account_id,
                                const channel::Message& message, std::string_view dm_scope) {
  return channel_session_key(channel_id, account_id, message.chat_id, message.thread_id, dm_scope);
}

std::optional<ChannelStopRequest> read_stop_request(std::string_view event_type,
                                                    const boost::json::value& data) {
  if (event_type != "cancel" && event_type != "force_cancel") return std::nullopt;
  const auto* o = data.if_object();
  if (!o) return std::nullopt;
  const auto* chat = o->if_contains("chat_id");
  if (!chat || !chat->is_string()) return std::nullopt;
  ChannelStopRequest r{event_type == "force_cancel", std::string(chat->get_string()), std::nullopt};
  // A thread id of another type is dropped and the request then applies to the chat without a
  // thread, whereas a bad chat id voids the request.
  if (const auto* thread = o->if_contains("thread_id"); thread && thread->is_string())
    r.thread_id = std::string(thread->get_string());
  return r;
}

ActiveChannelSessions::TurnId ActiveChannelSessions::register_turn(const std::string& key,
                                                                   std::function<void()> cancel) {
  // Ids start at 1 and are not reused across keys. A turn already under the key is replaced
  // without its callback being called.
  TurnId id = ++next_;
  turns_.insert_or_assign(key, Turn{id, std::move(cancel)});
  return id;
}

void ActiveChannelSessions::clear(const std::string& key, TurnId id) {
  auto it = turns_.find(key);
  if (it != turns_.end() && it->second.id == id) turns_.erase(it);
}

bool ActiveChannelSessions::cancel(const std::string& key) const {
  auto it = turns_.find(key);
  if (it == turns_.end()) return false;
  if (it->second.cancel) it->second.cancel();
  return true;
}

bool ActiveChannelSessions::force_cancel(const std::string& key) {
  auto it = turns_.find(key);
  if (it == turns_.end()) return false;
  // The callback is moved out and the entry erased before the call, so a callback that comes back
  // to this registry finds the key free.
  auto cancel_turn = std::move(it->second.cancel);
  turns_.erase(it);
  if (cancel_turn) cancel_turn();
  return true;
}

}  // namespace gateway::server
