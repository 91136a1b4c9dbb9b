// Feishu/Lark message intake over loopback: 1,000 text-message events over 50 chats posted to the webhook
// route, each timed from its post to the recording handler's call (p50, p99), beside the bare route answering
// without the channel (the post's round trip). Prints both and the ratio of their medians.
//
//   bench_feishu_intake_bench [events] [chats]

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "channels/feishu/channel.hpp"
#include "elapsed.hpp"
#include "internal/httpx/server.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "support/channel_support.hpp"

using platform::Task;
using Clock = std::chrono::steady_clock;
namespace httpx = internal::httpx;
namespace json = boost::json;

namespace {

// Times how long a posted message takes to reach its handler, next to the plain round trip of the
// same posts. The posting loop stores a start time under the message id in `posted`; the handler
// looks it up and adds the elapsed time to `intake_ms`. The bare route runs first and unstamped,
// so it leaves both untouched. The figures are read only after the channel's workers have been
// waited for.
std::map<std::string, Clock::time_point> posted;
std::vector<double> intake_ms;

class TimingHandler : public channel::MessageHandler {
 public:
  Task<channel::Message> handle_message(std::string, std::string account, channel::Message m) override {
    // Relies on m.id being the message_id that event() wrote. For an unknown id, operator[] would
    // insert a default time point, and the result would be the time since the clock's epoch.
    intake_ms.push_back(bench::ms_since(posted[m.id]));
    co_return m.reply("r", account, "ok", 0);
  }
  Task<void> handle_event(std::string, std::string, channel::ChannelEvent) override { co_return; }
};

// Spreads the messages over the chats in turn: with 50 chats, event 53 goes to oc_3. `chats` is a
// divisor and must not be zero. `content` is JSON text inside a JSON string, hence the inner
// write. The app id and token match the account configured in run().
std::string event(int i, int chats) {
  json::object message{
      {"message_id", "m" + std::to_string(i)},
      {"chat_id", "oc_" + std::to_string(i % chats)},
      {"message_type", "text"},
      {"content", platform::json::write(json::object{{"text", "hello " + std::to_string(i)}})}};
  return platform::json::write(
      json::object{{"header",
                    {{"event_type", "im.message.receive_v1"},
                     {"event_id", "e" + std::to_string(i)},
                     {"app_id", "cli"},
                     {"token", "vt"}}},
                   {"event", {{"sender", {{"sender_id", {{"open_id", "ou"}}}}}, {"message", message}}}});
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0
                   : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Task<std::vector<double>> post_all(httpx::Handler handler, int events, int chats, bool stamp) {
  httpx::Server server("127.0.0.1", 0);
  platform::TaskGroup group;
  group.spawn(server.serve(std::move(handler)));
  platform::http::Client client("http://127.0.0.1:" + std::to_string(server.port()));
  std::vector<double> round_trips;
  for (int i = 0; i < events; ++i) {
    auto began = Clock::now();
    // Stored before the request goes out, because the handler may run before the response is back.
    if (stamp) posted["m" + std::to_string(i)] = began;
    auto response = co_await client.request(platform::http::Method::Post, "/webhook/feishu", event(i, chats));
    co_await response.text();
    round_trips.push_back(bench::ms_since(began));
  }
  client.close();
  co_await platform::sleep_ms(200);  // the last workers reach the handler
  // The serving task uses the local `server`, so it has to be stopped and waited for before this
  // coroutine returns.
  group.cancel();
  co_await group.wait();
  co_return round_trips;
}

Task<void> run(int events, int chats) {
  httpx::Handler bare = [](httpx::Request& request, httpx::ResponseWriter& w) -> Task<void> {
    co_await request.body.read_all();
    co_await w.write("OK");
  };
  std::vector<double> floor = co_await post_all(bare, events, chats, false);

  channels::feishu::FeishuChannel feishu;
  channel::ChannelConfig config = channel::default_config();
  config.accounts["a"] = json::object{{"appId", "cli"}, {"appSecret", "s"}, {"verifyToken", "vt"}};
  feishu.configure(config);
  feishu.set_message_handler(std::make_shared<TimingHandler>());
  auto registry = std::make_shared<channel::ExtensionRegistry>();
  registry->register_with_context(feishu.as_extension(), {});
  // The round trips are dropped here, as the handler collects the times that matter for this pass.
  co_await post_all(testsupport::webhook_route(registry), events, chats, true);
  co_await feishu.wait_for_workers();
  std::printf(
      "%d events over %d chats: bare route p50 %.3f ms p99 %.3f ms; post to handler p50 %.3f ms p99 %.3f ms "
      "(%zu reached the handler); ratio of medians %.2f\n",
      events, chats, pct(floor, 0.5), pct(floor, 0.99), pct(intake_ms, 0.5), pct(intake_ms, 0.99),
      intake_ms.size(), pct(intake_ms, 0.5) / pct(floor, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  int events = argc > 1 ? std::atoi(argv[1]) : 1000;
  int chats = argc > 2 ? std::atoi(argv[2]) : 50;
  platform::block_on(run(events, chats));
}
