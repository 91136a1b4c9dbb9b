// Weixin callbacks from outside: the element scan of the XML body and the whole signed POST intake of the
// channel (an account with a token, no handler, so nothing leaves the process). The intake answers 200 or
// 400 and never fails; a message built from a body is a Weixin text message of one sender.

#include <cstddef>
#include <cstdint>
#include <string>

#include "channels/weixin/channel.hpp"
#include "channels/weixin/webhook.hpp"
#include "fuzz.hpp"
#include "trelmont/clock/clock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string xml(fuzz::text_of(data, size));
  if (auto m = channels::weixin::weixin_incoming_message(xml)) {
    FUZZ_CHECK(m->channel == "weixin" && m->sender_id == m->chat_id && m->message_type == "text");
  }
  for (const char* tag : {"ToUserName", "Content", "MsgId"}) (void)channels::weixin::xml_tag_value(xml, tag);

  platform::block_on([](std::string body) -> platform::Task<void> {
    auto channel = channels::weixin::WeixinChannel::create();
    // The channel's clock stands still at the callbacks' timestamp, so every signature is fresh and each
    // body reaches the replay memory and the intake.
    constexpr std::int64_t kNow = 1700000000;
    const trelmont::clock::ManualClock clock(kNow * 1000);
    channel->set_clock(clock);
    channel::ChannelConfig config = channel::default_config();
    config.accounts["a"] = boost::json::object{{"appId", "a"}, {"appSecret", "s"}, {"token", "tok"}};
    channel->configure(config);
    const std::string timestamp = std::to_string(kNow);
    std::string sig = channels::weixin::weixin_signature("tok", timestamp, "n");
    auto post = [channel, sig, timestamp](std::string xml) {
      return channel->handle_webhook(
          channel::ExtensionRequest{.method = "POST",
                                    .path = "/webhook/weixin",
                                    .headers = {},
                                    .body = std::move(xml),
                                    .query = {{"signature", sig}, {"timestamp", timestamp}, {"nonce", "n"}}});
    };
    channel::ExtensionResponse first = co_await post(body);
    FUZZ_CHECK(first.status == 200 || first.status == 400);
    FUZZ_CHECK(first.body != channels::weixin::kStaleCallbackText);
    // The platform's exact retry gets the first answer again; the same signature with another body is
    // refused once the first was taken in.
    channel::ExtensionResponse retry = co_await post(body);
    FUZZ_CHECK(retry.status == first.status && retry.body == first.body);
    channel::ExtensionResponse other = co_await post(body + " ");
    if (first.status == 200)
      FUZZ_CHECK(other.status == 400 && other.body == channels::weixin::kReusedSignatureText);
  }(xml));
  return 0;
}
