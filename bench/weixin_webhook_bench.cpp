// Weixin webhook intake against its floor: 2,000 signed text callbacks posted over one keep-alive connection
// to the webhook route with a handler that answers at once, beside the same route answering a constant
// "success" without the channel. Prints the wall time of each and their ratio. Each handled message's reply
// goes to an API address that refuses connections, so the send fails at once and is logged; with NO_HANDLER=1
// the channel has no handler and the figure is the intake alone (verify, parse, de-duplicate, answer).
// With a handler, a second line gives, from the same run, the time of as many access-token requests to that
// refused address made alone (the TCP attempt each reply makes and the constant route never does: mostly
// the kernel's connect and close) and the ratio of the channel's time less it.
//
//   bench_weixin_webhook_bench [count]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <variant>
#include <vector>

#include "channels/weixin/channel.hpp"
#include "channels/weixin/client.hpp"
#include "channels/weixin/webhook.hpp"
#include "elapsed.hpp"
#include "internal/httpx/server.hpp"
#include "platform/http/client.hpp"
#include "support/channel_support.hpp"

using platform::Task;
namespace httpx = internal::httpx;

namespace {

// Answers every message at once (its reply is sent to an API nobody listens on; the send fails and is
// logged).
class InstantHandler : public channel::MessageHandler {
 public:
  Task<channel::Message> handle_message(std::string, std::string account_id, channel::Message m) override {
    co_return m.reply("r", account_id, "ok", 0);
  }
  Task<void> handle_event(std::string, std::string, channel::ChannelEvent) override { co_return; }
};

std::string callback(int i) {
  return "<xml><ToUserName>gh</ToUserName><FromUserName>u</FromUserName><MsgType>text</MsgType>"
         "<Content>hi</Content><MsgId>" +
         std::to_string(i) + "</MsgId><CreateTime>1700000000</CreateTime></xml>";
}

Task<double> post_all(httpx::Handler handler, int count) {
  httpx::Server server("127.0.0.1", 0);
  platform::TaskGroup group;
  group.spawn(server.serve(std::move(handler)));
  platform::http::Client client("http://127.0.0.1:" + std::to_string(server.port()));
  // Each callback signed now with a nonce of its own: the channel refuses a timestamp outside its window and
  // a signature used again for another message.
  const std::string now = std::to_string(::time(nullptr));
  std::vector<std::string> targets;
  for (int i = 0; i < count; ++i) {
    const std::string nonce = "n" + std::to_string(i);
    targets.push_back("/webhook/weixin?signature=" + channels::weixin::weixin_signature("tok", now, nonce) +
                      "&timestamp=" + now + "&nonce=" + nonce);
  }
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto response = co_await client.request(platform::http::Method::Post,
                                            targets[static_cast<std::size_t>(i)], callback(i));
    if (co_await response.text() != "success") std::fprintf(stderr, "unexpected answer at %d\n", i);
  }
  double ms = bench::ms_since(began);
  client.close();
  group.cancel();
  co_await group.wait();
  co_return ms;
}

// The reply's first request (its access token) made alone `count` times against the refused API address.
Task<double> refused_token_requests(const channels::weixin::WeixinAccountConfig& account, int count) {
  const std::string url = channels::weixin::weixin_access_token_url(account);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    auto got = co_await platform::http::try_fetch(platform::http::Method::Get, url);
    if (!std::holds_alternative<platform::http::ClientError>(got))
      std::fprintf(stderr, "the API address answered at %d\n", i);
  }
  co_return bench::ms_since(began);
}

Task<void> run(int count) {
  auto registry = std::make_shared<channel::ExtensionRegistry>();
  auto weixin = channels::weixin::WeixinChannel::create();
  channel::ChannelConfig config = channel::default_config();
  config.accounts["a"] = boost::json::object{
      {"appId", "a"}, {"appSecret", "s"}, {"token", "tok"}, {"apiBaseUrl", "http://127.0.0.1:1"}};
  weixin->configure(config);
  const bool handled = !std::getenv("NO_HANDLER");
  if (handled) weixin->set_message_handler(std::make_shared<InstantHandler>());
  co_await weixin->start("a", config.accounts["a"]);
  registry->register_with_context(weixin, {});

  httpx::Handler floor = [](httpx::Request& request, httpx::ResponseWriter& w) -> Task<void> {
    co_await request.body.read_all();
    w.header.set("Content-Type", "text/plain");
    w.write_header(200);
    co_await w.write("success");
  };
  double floor_ms = co_await post_all(floor, count);
  double channel_ms = co_await post_all(testsupport::webhook_route(registry), count);
  std::printf("%d callbacks: constant route %.1f ms, Weixin channel %.1f ms, ratio %.2f\n", count, floor_ms,
              channel_ms, channel_ms / floor_ms);
  if (!handled) co_return;
  double refused_ms =
      co_await refused_token_requests(channels::weixin::get_weixin_config(config.accounts["a"]), count);
  std::printf("%d refused token requests alone %.1f ms; Weixin channel less them %.1f ms, ratio %.2f\n",
              count, refused_ms, channel_ms - refused_ms, (channel_ms - refused_ms) / floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  platform::block_on(run(count));
}
