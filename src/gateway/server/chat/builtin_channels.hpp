#pragma once
// The built-in channel extensions (Feishu/Lark, Weixin), each a new channel handing its inbound messages to
// `handler`.

#include <memory>

#include "channel/channel.hpp"

namespace gateway::server {

std::shared_ptr<channel::ChannelExtension> feishu_extension(std::shared_ptr<channel::MessageHandler> handler);
std::shared_ptr<channel::ChannelExtension> weixin_extension(std::shared_ptr<channel::MessageHandler> handler);

}  // namespace gateway::server
