#pragma once
// One inbound chat command as the gateway's command handlers (chat_command_*.cpp) receive it: the gateway,
// where the message came from, the message and its chat's session key. Handlers take it by shared pointer,
// so every coroutine owns what it reads.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/server/chat/channel_sessions.hpp"
#include "gateway/server/core/gateway.hpp"
#include "job/time.hpp"

namespace gateway::server {

struct ChatCommand {
  std::shared_ptr<Gateway> gateway;
  std::string channel_id;
  std::string account_id;
  channel::Message message;
  std::string session_key;

  // A text reply to the message from the account, with a fresh id.
  channel::Message reply(std::string text) const {
    return gateway->chat_http().channel_reply_message(channel_id, account_id, message, std::move(text));
  }
  // The gateway's clock as the time of job and ACP records.
  job::JobTime now() const { return protocol::low32(gateway->now_ms()); }
};

// The command of `message` to the channel's account, its session key that of the message's chat and thread.
inline std::shared_ptr<ChatCommand> new_chat_command(std::shared_ptr<Gateway> gateway, std::string channel_id,
                                                     std::string account_id, channel::Message message,
                                                     std::string_view dm_scope) {
  auto command = std::make_shared<ChatCommand>();
  command->gateway = std::move(gateway);
  command->session_key =
      channel_session_key(channel_id, account_id, message.chat_id, message.thread_id, dm_scope);
  command->channel_id = std::move(channel_id);
  command->account_id = std::move(account_id);
  command->message = std::move(message);
  return command;
}

}  // namespace gateway::server
