// The built-in channel extensions the gateway registers at construction.

#include "gateway/server/chat/builtin_channels.hpp"

#include "channels/feishu/channel.hpp"
#include "channels/weixin/channel.hpp"

namespace gateway::server {

std::shared_ptr<channel::ChannelExtension> feishu_extension(
    std::shared_ptr<channel::MessageHandler> handler) {
  channels::feishu::FeishuChannel feishu;
  feishu.set_message_handler(std::move(handler));
  return feishu.as_extension();
}

std::shared_ptr<channel::ChannelExtension> weixin_extension(
    std::shared_ptr<channel::MessageHandler> handler) {
  auto weixin = channels::weixin::WeixinChannel::create();
  weixin->set_message_handler(std::move(handler));
  return weixin->with_extension([](std::shared_ptr<channel::ChannelExtension> ext) { return ext; });
}

}  // namespace gateway::server
