#pragma once
// The built-in channel extensions (Feishu/Lark, Weixin), each a new channel without a message handler.

#include <memory>

#include "channel/channel.hpp"

namespace gateway::server {

std::shared_ptr<channel::ChannelExtension> feishu_extension();
std::shared_ptr<channel::ChannelExtension> weixin_extension();

}  // namespace gateway::server
