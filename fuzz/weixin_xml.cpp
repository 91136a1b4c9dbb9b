// Weixin callbacks from outside: the element scan of the XML body and the whole signed POST intake of the
// channel (an account with a token, no handler, so nothing leaves the process). The intake answers 200 or
// 400 and never fails; a message built from a body is a Weixin text message of one sender.

#include <cstddef>
#include <cstdint>
#include <string>

#include "channels/weixin/channel.hpp"
#include "channels/weixin/webhook.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string xml(fuzz::text_of(data, size));
  if (auto m = channels::weixin::weixin_incoming_message(xml)) {
    FUZZ_CHECK(m->channel == "weixin" && m->sender_id == m->chat_id && m->message_type == "text");
  }
  for (const char* tag : {"ToUserName", "Content", "MsgId"}) (void)channels::weixin::xml_tag_value(xml, tag);

  platform::block_on([](std::string body) -> platform::Task<void> {
    auto channel = channels::weixin::WeixinChannel::create();
    channel::ChannelConfig config = channel::default_config();
    config.accounts["a"] = boost::json::object{{"appId", "a"}, {"appSecret", "s"}, {"token", "tok"}};
    channel->configure(config);
    std::string sig = channels::weixin::weixin_signature("tok", "1", "n");
    channel::ExtensionRequest request{.method = "POST",
                                      .path = "/webhook/weixin",
                                      .headers = {},
                                      .body = std::move(body),
                                      .query = {{"signature", sig}, {"timestamp", "1"}, {"nonce", "n"}}};
    channel::ExtensionResponse answer = co_await channel->handle_webhook(std::move(request));
    FUZZ_CHECK(answer.status == 200 || answer.status == 400);
  }(xml));
  return 0;
}
