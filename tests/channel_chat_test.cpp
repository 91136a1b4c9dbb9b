// Chat channels of `tarnwick gateway` as the built executable under a temporary HOME: a Weixin account from
// tarnwick.json whose API is a loopback fake, signed webhook callbacks posted with curl, a loopback fake
// model provider answering the agent, and the channel management routes with their restore at the next
// start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "platform/websocket/connection.hpp"
#include "support/e2e_names.hpp"
#include "support/feishu_fake.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/loop_wait.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/weixin_fake.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using agent::testing::text_reply;

// One curl exchange, run off the event loop so the fake servers keep answering.
constexpr auto curl = testsupport::curl_coded_async;

// A query signed under token "tok" at `timestamp` (now when empty), with a nonce of its own unless given.
std::string signed_query(std::string timestamp = "", std::string nonce = "") {
  static int nonces = 0;
  if (timestamp.empty()) timestamp = std::to_string(::time(nullptr));
  if (nonce.empty()) nonce = "n" + std::to_string(++nonces);
  return testsupport::weixin_signed_query(timestamp, nonce);
}

using testsupport::feishu_event_frame;
using testsupport::weixin_text_xml;

Task<void> post_expecting_success(std::string url, std::string body) {
  auto r = co_await curl(std::move(url), {"-X", "POST", "--data-binary", std::move(body)});
  EXPECT_EQ(r.body, "success");
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct ChannelChat : ::testing::Test {
  TempDir home, cwd;
  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }
  std::string token() const { return testsupport::gateway_token(home.path()); }
  std::string bearer() const { return "Authorization: Bearer " + token(); }
  Task<std::unique_ptr<GatewayProcess>> start() {
    auto gw = co_await platform::run_blocking([this] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    co_return gw;
  }
};

// The text the fake Weixin API was asked to send in the `n`-th send request.
Task<std::string> sent_text(FakeHttpServer& wx, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t count = 1;; ++count) {
    auto request = co_await platform::with_timeout<testsupport::CapturedRequest>(
        testsupport::kLoadedMachineBoundMs, [&]() { return wx.wait_for_requests(count); });
    if (!request.target.starts_with("/cgi-bin/message/custom/send")) continue;
    if (++seen == n) co_return std::string(json::parse(request.body).at("text").at("content").as_string());
  }
}

TEST_F(ChannelChat, WeixinPairingRoadToAnAgentAnswer) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    support::write_file(product() + "/providers.json", testsupport::fake_providers_json(model.url() + "/v1"));
    support::write_file(product() + "/tarnwick.json",
                        testsupport::weixin_agent_config_json(wx.url(), "SECRET-WX"));
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    auto post = [&](int id, const std::string& text) {
      return curl(gw->url("/webhook/weixin" + signed_query()),
                  {"-X", "POST", "--data-binary", weixin_text_xml(id, text)});
    };

    auto r = co_await post(1, "hello");
    EXPECT_EQ(r.body, "success") << gw->read_log();
    EXPECT_NE((co_await sent_text(wx, 1)).find("requires pairing under dmPolicy=pairing"), std::string::npos);
    co_await post(2, "/pair");
    const auto pair_reply = co_await sent_text(wx, 2);
    auto at = pair_reply.find("Token: `");
    CO_ASSERT_TRUE(at != std::string::npos);
    const auto pairing_token = pair_reply.substr(at + 8, 36);
    co_await post(3, "hello");
    EXPECT_NE((co_await sent_text(wx, 3)).find("requires pairing"), std::string::npos);

    auto listed = co_await curl(gw->url("/v1/security/pairings"), {"-H", bearer()});
    EXPECT_NE(listed.body.find(pairing_token), std::string::npos) << listed.body;
    auto approved = co_await curl(
        gw->url("/v1/security/pairings/approve"),
        {"-X", "POST", "-H", bearer(), "--data-binary", R"({"token":")" + pairing_token + R"("})"});
    EXPECT_EQ(approved.status, 200) << approved.body;
    EXPECT_EQ(mode_of(product() + "/security/state.json"), 0600u);

    model.push(text_reply({"Hello from ", "the agent"}));
    co_await post(4, "hello again");
    EXPECT_EQ(co_await sent_text(wx, 4), "Hello from the agent");
    // Weixin shows no progress: the only sends are the four replies.
    auto docks = co_await curl(gw->url("/v1/channels/weixin"), {"-H", bearer()});
    EXPECT_NE(docks.body.find("\"account_ids\":[\"default\"]"), std::string::npos) << docks.body;
    EXPECT_EQ(docks.body.find("SECRET-WX"), std::string::npos);
  });
}

// Replays of a captured callback through the running gateway: a callback signed with an old timestamp is
// refused, the same signature with another body is refused, the same callback again is answered as a
// duplicate and handled once; the log never holds a query's values (signature, nonce, echo string, token).
TEST_F(ChannelChat, WeixinReplayedCallbacksAreRefusedAndQueriesAreNotLogged) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    support::write_file(product() + "/tarnwick.json",
                        "{" + testsupport::weixin_channels_member(wx.url()) + "}");
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    const std::string captured = signed_query();
    struct Case {
      std::string query, body;
      int status;
      std::string answer;
    } cases[] = {
        {captured, weixin_text_xml(1, "hello"), 200, "success"},
        {captured, weixin_text_xml(1, "hello"), 200, "success"},  // the same callback again
        {captured, weixin_text_xml(2, "rm -rf"), 400,
         "Weixin callback signature already used for another message"},
        {signed_query("978307200", "old"), weixin_text_xml(3, "from 2001"), 400,
         "Weixin callback timestamp outside the accepted window"},
        {signed_query(std::to_string(::time(nullptr) + 3600), "ahead"), weixin_text_xml(4, "later"), 400,
         "Weixin callback timestamp outside the accepted window"},
    };
    for (const auto& c : cases) {
      auto r = co_await curl(gw->url("/webhook/weixin" + c.query), {"-X", "POST", "--data-binary", c.body});
      EXPECT_EQ(r.status, c.status) << c.query << " " << c.body;
      EXPECT_EQ(r.body, c.answer) << c.query << " " << c.body;
    }
    auto stale_echo =
        co_await curl(gw->url("/webhook/weixin" + signed_query("978307200") + "&echostr=ECHO1"), {});
    EXPECT_EQ(stale_echo.status, 400);
    auto echo = co_await curl(gw->url("/webhook/weixin" + signed_query() + "&echostr=ECHO2"), {});
    EXPECT_EQ(echo.body, "ECHO2");
    auto elsewhere = co_await curl(gw->url("/nowhere?token=" + token()), {});
    EXPECT_EQ(elsewhere.status, 404);
    // One message handled: the pairing notice is the only send.
    co_await sent_text(wx, 1);
    co_await platform::sleep_ms(300);
    std::size_t sends = 0;
    for (const auto& r : wx.requests()) sends += r.target.starts_with("/cgi-bin/message/custom/send");
    EXPECT_EQ(sends, 1u);
    const std::string log = gw->read_log();
    EXPECT_NE(log.find("/webhook/weixin?signature&timestamp&nonce"), std::string::npos) << log;
    for (const std::string& secret : {captured.substr(11, 40), std::string("ECHO2"), std::string("nonce=n"),
                                      std::string("signature="), token()})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  });
}

// The replay memory holds what the signature covers (token, timestamp, nonce), whichever account a request
// names: two accounts share the token "tok", and a callback seen for one is no fresh callback for the
// other, by the query's account_id or by the body's ToUserName. A callback refused (an encrypted one) is
// not remembered, so the platform's exact retry of it gets the same refusal, not "success".
TEST_F(ChannelChat, WeixinReplayMemoryFollowsTheSignatureAndKeepsOnlyTakenCallbacks) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    support::write_file(product() + "/tarnwick.json",
                        R"({"channels":{"weixin":{"appSecret":"S","token":"tok","apiBaseUrl":")" + wx.url() +
                            R"(","accounts":{"a":{"appId":"app","originalId":"gh_a"},)"
                            R"("b":{"appId":"app2","originalId":"gh_b"}}}}})");
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    auto to_b = [](std::string xml) { return xml.replace(xml.find("gh_a"), 4, "gh_b"); };
    const std::string captured = signed_query();
    const std::string encrypted = signed_query();
    const std::string encrypted_xml =
        "<xml><ToUserName><![CDATA[gh_a]]></ToUserName><Encrypt><![CDATA[c2VjcmV0]]></Encrypt></xml>";
    const std::string reused = "Weixin callback signature already used for another message";
    struct Case {
      std::string query, body;
      int status;
      std::string answer;
    } cases[] = {
        {captured, weixin_text_xml(1, "hello"), 200, "success"},  // taken in for account a
        {captured + "&account_id=b", weixin_text_xml(2, "forged"), 400, reused},
        {captured, to_b(weixin_text_xml(3, "forged")), 400, reused},
        {captured + "&account_id=b", to_b(weixin_text_xml(4, "forged")), 400, reused},
        {captured + "&account_id=b", weixin_text_xml(1, "hello"), 200, "success"},  // a duplicate
        {encrypted, encrypted_xml, 400, "Encrypted Weixin webhooks are not supported yet"},
        {encrypted, encrypted_xml, 400, "Encrypted Weixin webhooks are not supported yet"},  // its retry
    };
    for (const auto& c : cases) {
      auto r = co_await curl(gw->url("/webhook/weixin" + c.query), {"-X", "POST", "--data-binary", c.body});
      EXPECT_EQ(r.status, c.status) << c.query << " " << c.body;
      EXPECT_EQ(r.body, c.answer) << c.query << " " << c.body;
    }
    // One message reached the agent's side: the pairing notice to user1 is the only send.
    co_await sent_text(wx, 1);
    co_await platform::sleep_ms(300);
    std::size_t sends = 0;
    for (const auto& r : wx.requests()) sends += r.target.starts_with("/cgi-bin/message/custom/send");
    EXPECT_EQ(sends, 1u);
  });
}

// A flood of messages from several chats at once, each chat's alternating agent turns (slow: a model call)
// and "/job-status <marker>" commands (quick, answered with the marker): every chat's replies go out in the
// order its messages came, while the chats run side by side; the agent's requests of a chat come in order.
TEST_F(ChannelChat, WeixinFloodIsAnsweredInArrivalOrderPerChat) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    model.set_default(text_reply({"noted"}));
    support::write_file(product() + "/providers.json", testsupport::fake_providers_json(model.url() + "/v1"));
    support::write_file(product() + "/tarnwick.json", testsupport::weixin_agent_config_json(wx.url()));
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    constexpr int kChats = 6, kPerChat = 12;
    // Each chat asks for its pairing and the operator approves them all.
    for (int c = 1; c <= kChats; ++c)
      co_await post_expecting_success(gw->url("/webhook/weixin" + signed_query()),
                                      weixin_text_xml(900 + c, "/pair", "chat" + std::to_string(c)));
    for (int c = 1; c <= kChats; ++c) co_await sent_text(wx, static_cast<std::size_t>(c));
    auto listed = co_await curl(gw->url("/v1/security/pairings"), {"-H", bearer()});
    auto requests = json::parse(listed.body).at("requests").as_array();
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kChats)) << listed.body;
    for (const auto& request : requests) {
      auto approved =
          co_await curl(gw->url("/v1/security/pairings/approve"),
                        {"-X", "POST", "-H", bearer(), "--data-binary",
                         R"({"token":")" + std::string(request.at("token").as_string()) + R"("})"});
      EXPECT_EQ(approved.status, 200) << approved.body;
    }
    auto marker = [](int chat, int n) {
      return "flood-c" + std::to_string(chat) + "-m" + (n < 10 ? "0" : "") + std::to_string(n) + ".";
    };
    // Several posts in flight at once, chats interleaved, each chat's messages posted in order.
    auto text_of = [&](int c, int n) { return n % 2 == 1 ? marker(c, n) : "/job-status " + marker(c, n); };
    for (int n = 1; n <= kPerChat; ++n) {
      platform::TaskGroup posts;
      for (int c = 1; c <= kChats; ++c)
        posts.spawn(
            post_expecting_success(gw->url("/webhook/weixin" + signed_query()),
                                   weixin_text_xml(1000 * c + n, text_of(c, n), "chat" + std::to_string(c))));
      co_await posts.wait();
    }
    std::map<std::string, std::vector<std::string>> replies;  // by chat, in the order sent
    std::size_t sends = 0;
    for (std::size_t count = 1; sends < kChats + kChats * kPerChat; ++count) {
      auto request = co_await platform::with_timeout<testsupport::CapturedRequest>(
          120000, [&]() { return wx.wait_for_requests(count); });
      if (!request.target.starts_with("/cgi-bin/message/custom/send")) continue;
      if (++sends <= kChats) continue;  // the pairing replies
      auto body = json::parse(request.body);
      replies[std::string(body.at("touser").as_string())].emplace_back(
          body.at("text").at("content").as_string());
    }
    CO_ASSERT_EQ(replies.size(), static_cast<std::size_t>(kChats));
    for (int c = 1; c <= kChats; ++c) {
      std::vector<std::string> expected;
      for (int n = 1; n <= kPerChat; ++n)
        expected.push_back(n % 2 == 1 ? "noted" : "Unknown job or run id: " + marker(c, n));
      EXPECT_EQ(replies["chat" + std::to_string(c)], expected) << "chat " << c;
    }
    // The last marker of each model request names the message it answers.
    std::map<int, std::vector<int>> order;
    for (const auto& request : model.requests()) {
      auto at = request.body.rfind("flood-c");
      if (at == std::string::npos) continue;
      int chat = std::atoi(request.body.c_str() + at + 7);
      int n = std::atoi(request.body.c_str() + request.body.find("-m", at) + 2);
      auto& seen = order[chat];
      if (seen.empty() || seen.back() != n) seen.push_back(n);
    }
    std::vector<int> odd;
    for (int n = 1; n <= kPerChat; n += 2) odd.push_back(n);
    EXPECT_EQ(order.size(), static_cast<std::size_t>(kChats));
    for (const auto& [chat, seen] : order) EXPECT_EQ(seen, odd) << "chat " << chat;
  });
}

// An account started with POST /v1/channels/feishu/start alone (no configure before it) is the account
// whose long-connection events are taken in: the event is acknowledged with code 200 and answered (the
// pairing notice goes out through the platform's API), not acknowledged with 500 and dropped.
TEST_F(ChannelChat, AFeishuAccountStartedOverTheApiTakesInItsLongConnectionEvents) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer api;
    platform::ws::Listener platform_end;
    api.set_default(FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", json::object()}}));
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
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    auto started = co_await curl(
        gw->url("/v1/channels/feishu/start"),
        {"-X", "POST", "-H", bearer(), "--data-binary",
         R"({"account_id":"ops","config":{"app_id":"cli_a","app_secret":"SECRET-FS","domain":")" + api.url() +
             R"(","connection_mode":"websocket","dm_policy":"pairing","enabled":true}})"});
    EXPECT_NE(started.body.find("\"status\":\"started\""), std::string::npos) << started.body;
    platform::ws::Connection link = co_await platform::with_timeout<platform::ws::Connection>(
        testsupport::kLoadedMachineBoundMs, [&platform_end] { return platform_end.accept(); });
    json::object event{
        {"schema", "2.0"},
        {"header", {{"event_type", "im.message.receive_v1"}, {"event_id", "e-1"}, {"app_id", "cli_a"}}},
        {"event",
         {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
          {"message",
           {{"message_id", "om_1"},
            {"chat_id", "oc_1"},
            {"chat_type", "p2p"},
            {"message_type", "text"},
            {"content", R"({"text":"hello"})"}}}}}};
    co_await link.write(true, feishu_event_frame(json::write(event)));
    auto ack = co_await platform::with_timeout<platform::ws::Received>(testsupport::kLoadedMachineBoundMs,
                                                                       [&link] { return link.read(); });
    EXPECT_NE(ack.data.find(R"({"code":200)"), std::string::npos) << ack.data << gw->read_log();
    // The message reached the gateway: its pairing notice is sent to the chat.
    for (std::size_t count = 1;; ++count) {
      auto request = co_await platform::with_timeout<testsupport::CapturedRequest>(
          testsupport::kLoadedMachineBoundMs, [&api, count] { return api.wait_for_requests(count); });
      if (request.target.starts_with("/open-apis/im/v1/messages")) {
        EXPECT_NE(request.body.find("pairing"), std::string::npos) << request.body;
        break;
      }
    }
    // An event of an app no account has is refused, and the refusal is logged, not dropped in silence.
    event["header"].as_object()["app_id"] = "cli_other";
    event["header"].as_object()["event_id"] = "e-2";
    co_await link.write(true, feishu_event_frame(json::write(event)));
    ack = co_await platform::with_timeout<platform::ws::Received>(testsupport::kLoadedMachineBoundMs,
                                                                  [&link] { return link.read(); });
    EXPECT_NE(ack.data.find(R"({"code":500})"), std::string::npos) << ack.data;
    std::string log;
    (void)co_await testsupport::loop_wait_until(
        [&] { return (log = gw->read_log()).find("refused (400)") != std::string::npos; },
        testsupport::kLoadedMachineBoundMs, 50);
    EXPECT_NE(log.find("Feishu event on the long connection of account ops refused (400)"), std::string::npos)
        << log;
    link.abort();
  });
}

TEST_F(ChannelChat, ChannelRoutesPersistOwnerOnlyAndRestoreAtTheNextStart) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    auto gw = co_await start();
    if (gw->port() == 0) co_return;
    struct Case {
      std::string path, body;
      int status;
      std::string answer;
    } cases[] = {
        {"/v1/channels/weixin/start", R"({"account_id":"a"})", 400,
         R"({"error":{"code":"invalid_params","message":"Channel start body must include account_id and config"}})"},
        {"/v1/channels/weixin/configure", "[]", 400,
         R"({"error":{"code":"invalid_params","message":"Channel configure body must be a JSON object"}})"},
        {"/v1/channels/weixin/configure", R"({"enabled":true})", 200,
         R"x({"type":"res","id":"http:channels.configure:weixin","ok":false,"payload":null,"error":{"code":"invalid_config","message":"Invalid config: missing member \"accounts\""}})x"},
        // A snake_case account without "enabled" would be stored as an empty, disabled one: refused.
        {"/v1/channels/weixin/configure",
         R"({"enabled":true,"accounts":{"a":{"app_id":"app","app_secret":"SECRET-API","token":"tok"}}})", 200,
         R"x({"type":"res","id":"http:channels.configure:weixin","ok":false,"payload":null,"error":{"code":"invalid_config","message":"Invalid config: account \"a\": missing member \"enabled\""}})x"},
        {"/v1/channels/weixin/start", R"({"account_id":"a","config":{"app_id":"app","token":"tok"}})", 200,
         R"x({"type":"res","id":"http:channels.start:weixin:a","ok":false,"payload":null,"error":{"code":"start_failed","message":"Failed to start channel: Invalid account config: missing member \"enabled\""}})x"},
        {"/v1/channels/nosuch/stop", R"({"account_id":"a"})", 200,
         R"({"type":"res","id":"http:channels.stop:nosuch:a","ok":false,"payload":null,"error":{"code":"stop_failed","message":"Failed to stop channel: Channel not found: nosuch"}})"},
        {"/v1/channels/weixin/configure",
         R"({"enabled":true,"accounts":{"a":{"app_id":"app","app_secret":"SECRET-API","token":"tok","enabled":true}},"global_settings":{}})",
         200,
         R"({"type":"res","id":"http:channels.configure:weixin","ok":true,"payload":{"status":"configured","channel_id":"weixin"},"error":null})"},
        {"/v1/channels/weixin/start",
         R"({"account_id":"a","config":{"app_id":"app","app_secret":"SECRET-API","token":"tok","enabled":true}})",
         200,
         R"({"type":"res","id":"http:channels.start:weixin:a","ok":true,"payload":{"status":"started","channel_id":"weixin","account_id":"a"},"error":null})"},
    };
    for (const auto& c : cases) {
      auto r = co_await curl(gw->url(c.path), {"-X", "POST", "-H", bearer(), "--data-binary", c.body});
      EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
      EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    }
    auto empty = co_await curl(gw->url("/v1/channels/weixin/configure"), {"-X", "POST", "-H", bearer()});
    EXPECT_EQ(empty.status, 400);
    EXPECT_NE(empty.body.find("parse_error"), std::string::npos);
    auto rpc = co_await curl(gw->url("/v1/rpc"), {"-X", "POST", "-H", bearer(), "--data-binary",
                                                  R"({"type":"req","id":"1","method":"channels.get"})"});
    EXPECT_EQ(
        rpc.body,
        R"({"type":"res","id":"1","ok":false,"payload":null,"error":{"code":"missing_params","message":"Missing channel_id parameter"}})");
    EXPECT_EQ(mode_of(product() + "/gateway/channels.json"), 0600u);
    auto list = co_await curl(gw->url("/v1/rpc"), {"-X", "POST", "-H", bearer(), "--data-binary",
                                                   R"({"type":"req","id":"2","method":"channels.list"})"});
    EXPECT_NE(list.body.find("\"account_ids\":[\"a\"]"), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find("SECRET-API"), std::string::npos);
    gw.reset();

    // The started account comes back at the next start; stopping it keeps it stopped.
    gw = co_await start();
    if (gw->port() == 0) co_return;
    auto dock = co_await curl(gw->url("/v1/channels/weixin"), {"-H", bearer()});
    EXPECT_NE(dock.body.find("\"account_ids\":[\"a\"]"), std::string::npos) << dock.body << gw->read_log();
    auto stop = co_await curl(gw->url("/v1/channels/weixin/stop"),
                              {"-X", "POST", "-H", bearer(), "--data-binary", R"({"account_id":"a"})"});
    EXPECT_NE(stop.body.find("\"status\":\"stopped\""), std::string::npos) << stop.body;
    gw.reset();
    gw = co_await start();
    if (gw->port() == 0) co_return;
    dock = co_await curl(gw->url("/v1/channels/weixin"), {"-H", bearer()});
    EXPECT_NE(dock.body.find("\"account_ids\":[]"), std::string::npos) << dock.body;
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
