// The built-in channel extensions the gateway registers at construction.

#include "gateway/server/builtin_channels.hpp"

#include "channels/feishu/channel.hpp"
#include "channels/weixin/channel.hpp"

namespace gateway::server {

std::shared_ptr<channel::ChannelExtension> feishu_extension() {
  channels::feishu::FeishuChannel feishu;
  return feishu.as_extension();
}

std::shared_ptr<channel::ChannelExtension> weixin_extension() {
  auto weixin = channels::weixin::WeixinChannel::create();
  return weixin->with_extension([](std::shared_ptr<channel::ChannelExtension> ext) { return ext; });
}

}  // namespace gateway::server
