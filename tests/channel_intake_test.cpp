// Chat messages a gateway answered as accepted survive its death: the built `tarnwick gateway` under a
// temporary HOME takes Weixin callbacks and Feishu long-connection events while a loopback fake model holds
// its turn, is SIGKILLed during the turn, and the gateways started next on the same home answer each message
// once, in the order per chat that it came. The memory of signed Weixin callbacks outlives a restart too.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/testing.hpp"
#include "platform/json.hpp"
#include "platform/websocket/connection.hpp"
#include "support/e2e_names.hpp"
#include "support/feishu_fake.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/weixin_fake.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace channel_intake_e2e {
namespace {

using namespace testsupport::e2e;
using agent::testing::text_reply;

constexpr auto curl = testsupport::curl_coded_async;

// A query signed under token "tok" at `timestamp` (now when empty), with a nonce of its own unless given.
std::string signed_query(std::string timestamp = "", std::string nonce = "") {
  static int nonces = 0;
  if (timestamp.empty()) timestamp = std::to_string(::time(nullptr));
  if (nonce.empty()) nonce = "intake-n" + std::to_string(++nonces);
  return testsupport::weixin_signed_query(timestamp, nonce);
}

using testsupport::weixin_text_xml;

// The file's text; empty while it does not exist.
std::string file_text(const std::string& path) {
  std::error_code missing;
  if (!fs::exists(path, missing)) return {};
  return testsupport::read_file(path);
}

// The model's answer, held for `hold_ms` before it starts.
FakeReply noted(std::int64_t hold_ms = 0) {
  FakeReply reply = text_reply({"noted"});
  reply.delay_ms = hold_ms;
  return reply;
}

struct ChannelIntake : ::testing::Test {
  TempDir home, cwd;
  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }
  std::string bearer() const { return testsupport::gateway_bearer(home.path()); }
  // A gateway on the shared home, SIGKILLed when dropped, writing the log `log_name`.
  Task<std::unique_ptr<GatewayProcess>> start(std::string log_name = "gateway.log") {
    auto gw = co_await platform::run_blocking([this, log_name] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGKILL,
                                              log_name);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    co_return gw;
  }
};

// The texts the fake Weixin API was asked to send, by recipient, in the order asked.
std::map<std::string, std::vector<std::string>> weixin_sends(const FakeHttpServer& wx) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : wx.requests()) {
    if (!r.target.starts_with("/cgi-bin/message/custom/send")) continue;
    auto body = json::parse(r.body);
    out[std::string(body.at("touser").as_string())].emplace_back(body.at("text").at("content").as_string());
  }
  return out;
}

std::size_t count_of(const std::map<std::string, std::vector<std::string>>& sends) {
  std::size_t n = 0;
  for (const auto& [to, texts] : sends) n += texts.size();
  return n;
}

// Waits (30 s at most) until the fake Weixin API was asked for `count` sends.
Task<void> wait_for_weixin_sends(const FakeHttpServer& wx, std::size_t count) {
  for (int i = 0; i < 600 && count_of(weixin_sends(wx)) < count; ++i) co_await platform::sleep_ms(50);
}

Task<void> post_expecting_success(std::string url, std::string body) {
  auto r = co_await curl(std::move(url), {"-X", "POST", "--data-binary", std::move(body)});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "success");
}

// Each chat asks for its pairing and the operator approves them all.
Task<void> pair_weixin_chats(GatewayProcess& gw, FakeHttpServer& wx, const std::string& bearer,
                             const std::vector<std::string>& chats) {
  for (std::size_t c = 0; c < chats.size(); ++c)
    co_await post_expecting_success(gw.url("/webhook/weixin" + signed_query()),
                                    weixin_text_xml(static_cast<int>(900 + c), "/pair", chats[c]));
  co_await wait_for_weixin_sends(wx, chats.size());
  auto listed = co_await curl(gw.url("/v1/security/pairings"), {"-H", bearer});
  const auto pairings = json::parse(listed.body);
  for (const auto& request : pairings.at("requests").as_array()) {
    auto approved = co_await curl(gw.url("/v1/security/pairings/approve"),
                                  {"-X", "POST", "-H", bearer, "--data-binary",
                                   R"({"token":")" + std::string(request.at("token").as_string()) + R"("})"});
    EXPECT_EQ(approved.status, 200) << approved.body;
  }
}

// Twenty messages in flight across two chats: each chat's first is an agent turn the model holds 4 s, the
// other nine quick commands queued behind it, all answered "success" at once. With the turns under way a
// second gateway starts on the home (it must leave the living gateway's messages alone); 0.5 s after the
// model got the turns the first gateway is SIGKILLed, and two more gateways start on the home at once. Each
// message is answered exactly once, in order per chat.
TEST_F(ChannelIntake, WeixinMessagesAnsweredBeforeAKillAreAnsweredOnceByTheNextGateway) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    support::write_file(product() + "/providers.json", testsupport::fake_providers_json(model.url() + "/v1"));
    support::write_file(product() + "/tarnwick.json", testsupport::weixin_agent_config_json(wx.url()));
    auto first = co_await start("gateway-1.log");
    if (first->port() == 0) co_return;
    const std::vector<std::string> chats = {"chat1", "chat2"};
    co_await pair_weixin_chats(*first, wx, bearer(), chats);
    const std::size_t pairing_sends = count_of(weixin_sends(wx));
    CO_ASSERT_EQ(pairing_sends, chats.size());

    model.set_default(noted(4000));
    auto marker = [](std::size_t chat, int n) {
      return "intake-c" + std::to_string(chat + 1) + "-m" + (n < 10 ? "0" : "") + std::to_string(n) + ".";
    };
    constexpr int kPerChat = 10;
    for (int n = 1; n <= kPerChat; ++n)
      for (std::size_t c = 0; c < chats.size(); ++c)
        co_await post_expecting_success(
            first->url("/webhook/weixin" + signed_query()),
            weixin_text_xml(static_cast<int>(1000 * (c + 1)) + n,
                            n == 1 ? "turn " + marker(c, n) : "/job-status " + marker(c, n), chats[c]));
    co_await platform::with_timeout<testsupport::CapturedRequest>(
        60000, [&model, turns = chats.size()] { return model.wait_for_requests(turns); });
    auto bystander = co_await start("gateway-2.log");
    co_await platform::sleep_ms(500);
    EXPECT_EQ(count_of(weixin_sends(wx)), pairing_sends) << "answered before the kill";
    first.reset();  // SIGKILL in the middle of the turns

    model.set_default(noted());
    std::unique_ptr<GatewayProcess> next, other;
    {
      platform::TaskGroup starting;
      starting.spawn([](ChannelIntake* self, std::unique_ptr<GatewayProcess>* out) -> Task<void> {
        *out = co_await self->start("gateway-3.log");
      }(this, &next));
      starting.spawn([](ChannelIntake* self, std::unique_ptr<GatewayProcess>* out) -> Task<void> {
        *out = co_await self->start("gateway-4.log");
      }(this, &other));
      co_await starting.wait();
    }
    co_await wait_for_weixin_sends(wx, pairing_sends + chats.size() * kPerChat);
    co_await platform::sleep_ms(1500);  // room for an answer given twice
    auto sends = weixin_sends(wx);
    for (std::size_t c = 0; c < chats.size(); ++c) {
      std::vector<std::string> expected;
      for (int n = 1; n <= kPerChat; ++n)
        expected.push_back(n == 1 ? "noted" : "Unknown job or run id: " + marker(c, n));
      auto& got = sends[chats[c]];
      CO_ASSERT_TRUE(!got.empty());
      got.erase(got.begin());  // the pairing notice
      EXPECT_EQ(got, expected) << chats[c] << "\n"
                               << next->read_log() << other->read_log() << bystander->read_log();
    }
  });
}

// A captured callback replayed with a forged body after the gateway restarted on the same home, inside the
// window, is refused as before the restart; the platform's exact retry is still a duplicate, handled once.
TEST_F(ChannelIntake, WeixinSignedCallbacksAreRememberedAcrossARestart) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    support::write_file(product() + "/tarnwick.json",
                        "{" + testsupport::weixin_channels_member(wx.url()) + "}");
    const std::string captured = signed_query();
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    co_await post_expecting_success(gw->url("/webhook/weixin" + captured), weixin_text_xml(1, "hello"));
    co_await wait_for_weixin_sends(wx, 1);  // the pairing notice
    // Stopped once the reply is marked settled: a kill between a send and its mark would have the next
    // gateway answer the message again, which is not what this test is about.
    const std::string log = product() + "/gateway/intake/weixin/" + "64656661756c74.log";  // "default"
    for (int i = 0; i < 600 && file_text(log).find("\"settled\"") == std::string::npos; ++i)
      co_await platform::sleep_ms(20);
    gw.reset();
    gw = co_await start();
    if (gw->port() == 0) co_return;
    struct Case {
      std::string body;
      int status;
      std::string answer;
    } cases[] = {
        {weixin_text_xml(2, "rm -rf"), 400, "Weixin callback signature already used for another message"},
        {weixin_text_xml(1, "hello"), 200, "success"},
    };
    for (const auto& c : cases) {
      auto r = co_await curl(gw->url("/webhook/weixin" + captured), {"-X", "POST", "--data-binary", c.body});
      EXPECT_EQ(r.status, c.status) << c.body << gw->read_log();
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    co_await platform::sleep_ms(500);
    EXPECT_EQ(count_of(weixin_sends(wx)), 1u);
  });
}

// On a full disk a Weixin message is not answered "success": nothing of it could be stored, so the answer is
// 507 with the cause and the platform delivers it again; once there is room that delivery is taken in and
// answered once.
TEST_F(ChannelIntake, WeixinMessageOnAFullDiskIsRefusedWithItsCauseAndTakenInWhenDeliveredAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string intake = product() + "/gateway/intake";
  fs::create_directories(intake);
  if (testsupport::run({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", intake}).status != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { testsupport::run({"umount", "-l", at}); }
  } unmount{intake};
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    support::write_file(product() + "/tarnwick.json",
                        "{" + testsupport::weixin_channels_member(wx.url()) + "}");
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    co_await pair_weixin_chats(*gw, wx, bearer(), {"user1"});
    const std::size_t before = count_of(weixin_sends(wx));
    const std::string fill = intake + "/fill";
    testsupport::run({"sh", "-c", "cat /dev/zero >> \"$1\" 2>/dev/null; true", "sh", fill});
    const std::string query = signed_query();
    // Longer than what is left of the pages the files already have.
    const std::string id = "full-1." + std::string(16000, 'x');
    const std::string body = weixin_text_xml(7, "/job-status " + id);
    auto refused = co_await curl(gw->url("/webhook/weixin" + query), {"-X", "POST", "--data-binary", body});
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(refused.body.find("No space left on device"), std::string::npos) << refused.body;
    fs::remove(fill);
    auto again = co_await curl(gw->url("/webhook/weixin" + query), {"-X", "POST", "--data-binary", body});
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, "success");
    co_await wait_for_weixin_sends(wx, before + 1);
    co_await platform::sleep_ms(500);
    const std::vector<std::string> expected = {"Unknown job or run id: " + id};
    auto sends = weixin_sends(wx);
    EXPECT_EQ(std::vector<std::string>(sends["user1"].begin() + static_cast<std::ptrdiff_t>(before),
                                       sends["user1"].end()),
              expected)
        << gw->read_log();
    gw.reset();
  });
}

// A message event on the platform's long connection as Feishu sends it: from ou_user in chat `chat`.
std::string feishu_message_event(const std::string& id, const std::string& chat, const std::string& text) {
  json::object event{
      {"schema", "2.0"},
      {"header", {{"event_type", "im.message.receive_v1"}, {"event_id", "e-" + id}, {"app_id", "cli_a"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
        {"message",
         {{"message_id", id},
          {"chat_id", chat},
          {"chat_type", "p2p"},
          {"message_type", "text"},
          {"content", json::write(json::object{{"text", text}})}}}}}};
  return testsupport::feishu_event_frame(json::write(event), "frame-" + id);
}

// The replies the fake Feishu API was asked to send, in the order asked: (message replied to, text).
std::vector<std::pair<std::string, std::string>> feishu_replies(const FakeHttpServer& api) {
  std::vector<std::pair<std::string, std::string>> out;
  constexpr std::string_view kPrefix = "/open-apis/im/v1/messages/";
  for (const auto& r : api.requests()) {
    if (!r.target.starts_with(kPrefix) || !r.target.ends_with("/reply")) continue;
    std::string id = r.target.substr(kPrefix.size(), r.target.size() - kPrefix.size() - 6);
    auto content = json::parse(std::string(json::parse(r.body).at("content").as_string()));
    out.emplace_back(id, std::string(content.at("text").as_string()));
  }
  return out;
}

// Six message events on the long connection across two chats, each acknowledged with code 200: each
// chat's first an agent turn the model holds 4 s, two quick commands behind it. 0.5 s after the model got
// the turns the gateway is SIGKILLed; the next gateway on the home connects again and answers each event
// once, in order per chat.
TEST_F(ChannelIntake, FeishuEventsAcknowledgedBeforeAKillAreAnsweredOnceByTheNextGateway) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    FakeHttpServer api;
    platform::ws::Listener platform_end;
    api.set_default(
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", {{"message_id", "om_sent"}}}}));
    api.set_default_for(
        "/open-apis/auth/v3/tenant_access_token/internal",
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t"}, {"expire", 7200}}));
    api.set_default_for(
        "/callback/ws/endpoint",
        FakeReply::json(
            200,
            {{"code", 0},
             {"msg", "ok"},
             {"data",
              {{"URL", "ws://127.0.0.1:" + std::to_string(platform_end.port()) + "/ws?service_id=3"}}}}));
    support::write_file(product() + "/providers.json", testsupport::fake_providers_json(model.url() + "/v1"));
    support::write_file(product() + "/tarnwick.json",
                        R"({"agents":{"defaults":{"model":{"primary":"fake/m"}}}})");
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    auto started = co_await curl(
        gw->url("/v1/channels/feishu/start"),
        {"-X", "POST", "-H", bearer(), "--data-binary",
         R"({"account_id":"ops","config":{"app_id":"cli_a","app_secret":"S","domain":")" + api.url() +
             R"(","connection_mode":"websocket","dm_policy":"open","enabled":true}})"});
    EXPECT_NE(started.body.find("\"status\":\"started\""), std::string::npos) << started.body;
    auto link = co_await platform::with_timeout<platform::ws::Connection>(
        60000, [&platform_end] { return platform_end.accept(); });

    model.set_default(noted(4000));
    struct Event {
      std::string id, chat, text, reply;
    } events[] = {
        {"om_a1", "oc_a", "turn a", "noted"},
        {"om_b1", "oc_b", "turn b", "noted"},
        {"om_a2", "oc_a", "/job-status fs-a2", "Unknown job or run id: fs-a2"},
        {"om_b2", "oc_b", "/job-status fs-b2", "Unknown job or run id: fs-b2"},
        {"om_a3", "oc_a", "/job-status fs-a3", "Unknown job or run id: fs-a3"},
        {"om_b3", "oc_b", "/job-status fs-b3", "Unknown job or run id: fs-b3"},
    };
    for (const auto& e : events) {
      co_await link.write(true, feishu_message_event(e.id, e.chat, e.text));
      auto ack =
          co_await platform::with_timeout<platform::ws::Received>(60000, [&link] { return link.read(); });
      EXPECT_NE(ack.data.find(R"({"code":200)"), std::string::npos) << e.id << " " << ack.data;
    }
    co_await platform::with_timeout<testsupport::CapturedRequest>(
        60000, [&model] { return model.wait_for_requests(2); });
    co_await platform::sleep_ms(500);
    EXPECT_TRUE(feishu_replies(api).empty());
    gw.reset();  // SIGKILL in the middle of the turns
    link.abort();

    model.set_default(noted());
    gw = co_await start();
    if (gw->port() == 0) co_return;
    auto again = co_await platform::with_timeout<platform::ws::Connection>(
        60000, [&platform_end] { return platform_end.accept(); });
    for (int i = 0; i < 600 && feishu_replies(api).size() < std::size(events); ++i)
      co_await platform::sleep_ms(50);
    co_await platform::sleep_ms(1500);  // room for an answer given twice
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> got, expected;
    for (const auto& e : events) expected[e.chat].emplace_back(e.id, e.reply);
    for (const auto& [id, text] : feishu_replies(api))
      got[id.substr(0, 4) == "om_a" ? "oc_a" : "oc_b"].emplace_back(id, text);
    EXPECT_EQ(got, expected) << gw->read_log();
    again.abort();
  });
}

}  // namespace
}  // namespace channel_intake_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
