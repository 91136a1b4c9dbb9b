// Feishu/Lark webhook bodies from outside, through the channel's whole intake (event dispatch, message
// intake, content rendering, stop words, reactions, cards, membership) with an account that has a verify
// token and no client, so nothing leaves the process; and every content renderer on the same bytes. Answers
// are 200, 400 or 500 and nothing raises.

#include <cstddef>
#include <cstdint>
#include <string>

#include "channels/feishu/channel.hpp"
#include "channels/feishu/render.hpp"
#include "fuzz.hpp"

namespace {
class Echo : public channel::MessageHandler {
 public:
  platform::Task<channel::Message> handle_message(std::string, std::string account,
                                                  channel::Message m) override {
    co_return m.reply("r", account, "ok", 0);
  }
  platform::Task<void> handle_event(std::string, std::string, channel::ChannelEvent) override { co_return; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::text_of(data, size));
  for (const char* type :
       {"text", "post", "interactive", "image", "file", "audio", "share_chat", "merge_forward"})
    (void)channels::feishu::parse_feishu_message_content(text, type);
  (void)channels::feishu::is_abort_text(text);

  platform::block_on([](std::string body) -> platform::Task<void> {
    channels::feishu::FeishuChannel channel;
    channel::ChannelConfig config = channel::default_config();
    config.accounts["a"] = boost::json::object{{"appId", "cli_a"}, {"appSecret", "s"}, {"verifyToken", "vt"}};
    channel.configure(config);
    channel.set_message_handler(std::make_shared<Echo>());
    channel::ExtensionRequest request{
        .method = "POST", .path = "/webhook/feishu", .headers = {}, .body = body, .query = {}};
    channel::ExtensionResponse answer = co_await channel.handle_webhook(std::move(request));
    FUZZ_CHECK(answer.status == 200 || answer.status == 400 || answer.status == 500);
    co_await channel.wait_for_workers();
  }(text));
  return 0;
}
