#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "channel/extension.hpp"
#include "channels/test_harness.hpp"
#include "channels/weixin/channel.hpp"
#include "channels/weixin/webhook.hpp"
#include "internal/httpx/server.hpp"
#include "platform/digest.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "support/channel_support.hpp"
#include "support/loop_wait.hpp"

// Lambda coroutines here are awaited in the statement that calls them (see docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
namespace {

namespace json = boost::json;
using namespace channels::weixin;
using namespace channels::harness;

// A channel configured with `accounts` (account id -> its settings, in this order).
std::shared_ptr<WeixinChannel> configured_channel(json::object accounts) {
  auto ch = WeixinChannel::create();
  channel::ChannelConfig config = channel::default_config();
  config.accounts = std::move(accounts);
  ch->configure(config);
  return ch;
}

TEST(WeixinAccount, TolerantAndStrictReadings) {
  struct Case {
    std::string input;
    bool enabled;
    std::string app_id;
    std::optional<std::string> original_id;
  } cases[] = {
      {R"({"appId":"a","appSecret":"s","token":"t"})", true, "a", std::nullopt},
      {R"({"appId":"a","appSecret":"s","token":"t","enabled":"no","originalId":"gh_1"})", true, "a", "gh_1"},
      {R"({"appId":"a","appSecret":"s","token":"t","enabled":false,"original_id":"gh_2"})", false, "a",
       "gh_2"},
      // camelCase without a token, and no snake_case keys: the disabled default.
      {R"({"appId":"a","appSecret":"s"})", false, "", std::nullopt},
      {R"({"app_id":"a","app_secret":"s","token":"t","original_id":"gh","enabled":true})", true, "a", "gh"},
      {R"({"app_id":"a","app_secret":"s","token":"t","enabled":"yes"})", false, "", std::nullopt},
      {R"([1,2])", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    WeixinAccountConfig got = get_weixin_config(parse(c.input));
    EXPECT_EQ(got.enabled, c.enabled) << c.input;
    EXPECT_EQ(got.app_id, c.app_id) << c.input;
    EXPECT_EQ(got.original_id, c.original_id) << c.input;
  }
  WeixinAccountConfig secretive =
      get_weixin_config(parse(R"({"appId":"a","appSecret":"S3CR3T","token":"T0K3N"})"));
  EXPECT_EQ(secretive.debug().find("S3CR3T"), std::string::npos);
  EXPECT_EQ(secretive.debug().find("T0K3N"), std::string::npos);
}

TEST(WeixinWebhook, SignatureXmlAndTimestamps) {
  // Sorted in UTF-16 order: "1700000000" < "9" < "tok".
  std::string expected = platform::digest::hex(platform::digest::sha1("17000000009tok"));
  EXPECT_EQ(weixin_signature("tok", "1700000000", "9"), expected);
  EXPECT_TRUE(verify_weixin_signature("tok", expected, "1700000000", "9"));
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_weixin_signature("tok", "  " + upper + "\r\n", "1700000000", "9"));
  EXPECT_FALSE(verify_weixin_signature("tok", expected, "1700000001", "9"));
  EXPECT_FALSE(verify_weixin_signature("tok", expected.substr(1), "1700000000", "9"));

  struct Case {
    std::string xml, tag;
    std::optional<std::string> value;
  } cases[] = {
      {"<xml><Content><![CDATA[hi]]></Content></xml>", "Content", "hi"},
      {"<xml><Content>  hi  </Content></xml>", "Content", "hi"},
      {"<xml><Content> <![CDATA[hi]]></Content></xml>", "Content", "<![CDATA[hi]]>"},
      {"<xml><Content a=\"1\">hi</Content></xml>", "Content", std::nullopt},
      {"<xml><Content>unclosed", "Content", "unclosed"},
      {"<xml><MsgId>1</MsgId><MsgId>2</MsgId></xml>", "MsgId", "1"},
      {"<xml></xml>", "Content", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_tag_value(c.xml, c.tag), c.value) << c.xml;

  EXPECT_EQ(parse_weixin_timestamp_ms("1700000000"),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(1700000000ll * 1000)));
  EXPECT_EQ(parse_weixin_timestamp_ms("abc"), 0);
  EXPECT_EQ(parse_weixin_timestamp_ms("4294967296"), 0);
  EXPECT_EQ(parse_weixin_timestamp_ms(std::nullopt), 0);

  auto m = weixin_incoming_message(
      "<xml><ToUserName>gh</ToUserName><FromUserName>u1</FromUserName><MsgType><![CDATA[text]]></MsgType>"
      "<Content>hello</Content><MsgId>42</MsgId><CreateTime>1700000000</CreateTime></xml>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "42");
  EXPECT_EQ(m->chat_id, "u1");
  EXPECT_EQ(m->sender_id, "u1");
  EXPECT_EQ(m->text, "hello");
  EXPECT_FALSE(weixin_incoming_message(
      "<xml><FromUserName>u</FromUserName><MsgId>1</MsgId><MsgType>event</MsgType></xml>"));
}

// A recording handler whose answers wait while `held` is set, until the test lets them go: a test holds a
// message's handling for as long as it needs instead of giving it a delay.
class HeldHandler : public testsupport::RecordingHandler {
 public:
  bool held = false;
  void release() {
    held = false;
    changed.notify_all();
  }
  platform::Task<channel::Message> handle_message(std::string channel_id, std::string account_id,
                                                  channel::Message message) override {
    messages.push_back({channel_id, account_id, message});
    changed.notify_all();
    while (held) co_await changed.wait();
    if (!fail_with.empty()) throw platform::Failure(fail_with);
    ++replies_done;
    changed.notify_all();
    co_return message.reply("reply-" + message.id, account_id, "echo: " + message.text, 0);
  }
  platform::Task<void> handle_event(std::string channel_id, std::string account_id,
                                    channel::ChannelEvent event) override {
    co_await RecordingHandler::handle_event(std::move(channel_id), std::move(account_id), std::move(event));
    changed.notify_all();
  }
};

// A channel with one started account whose API base is the fake server.
struct Harness {
  FakeHttpServer api;
  std::shared_ptr<WeixinChannel> channel = WeixinChannel::create();
  std::shared_ptr<HeldHandler> handler = std::make_shared<HeldHandler>();
  testsupport::RecordingLogger logger;

  json::object account(std::string token = "tok") const {
    return json::object{{"appId", "app"},
                        {"appSecret", "sec"},
                        {"token", token},
                        {"originalId", "gh_a"},
                        {"apiBaseUrl", " " + api.url() + "\n"}};
  }
  Task<void> start(std::string token = "tok") {
    channel::ChannelConfig config = channel::default_config();
    config.accounts["a"] = account(token);
    channel->configure(config);
    channel->set_message_handler(handler);
    channel->on_register(context(logger.funcs()));
    EXPECT_TRUE((co_await channel->start("a", account(token))).ok());
  }
};

TEST(WeixinClient, TokenAndSendRequestsAndTheirErrors) {
  platform::block_on([]() -> Task<void> {
    Harness h;
    co_await h.start();
    h.api.push_for("/cgi-bin/token", FakeReply::json(200, {{"access_token", "AT"}}));
    h.api.push_for("/cgi-bin/message/custom/send", FakeReply::json(200, {{"errcode", 0}, {"errmsg", "ok"}}));
    channel::Message m;
    m.id = "m";
    m.channel = "weixin";
    m.sender_id = "a";
    m.chat_id = "u1";
    m.text = "hi";
    auto sent = co_await h.channel->send("u1", m, std::nullopt);
    EXPECT_TRUE(sent.ok());
    if (sent.ok()) EXPECT_EQ(sent.value(), (channel::SendResult{"weixin", "wx:u1", 0, "sent"}));
    const auto& reqs = h.api.requests();
    EXPECT_EQ(reqs.size(), 2u);
    if (reqs.size() == 2) {
      EXPECT_EQ(reqs[0].method, "GET");
      EXPECT_EQ(reqs[0].target, "/cgi-bin/token?grant_type=client_credential&appid=app&secret=sec");
      EXPECT_EQ(reqs[1].method, "POST");
      EXPECT_EQ(reqs[1].target, "/cgi-bin/message/custom/send?access_token=AT");
      EXPECT_EQ(reqs[1].body, R"({"touser":"u1","msgtype":"text","text":{"content":"hi"}})");
      EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    }

    struct Case {
      std::vector<std::pair<std::string, FakeReply>> replies;
      std::string error;
    } cases[] = {
        {{{"/cgi-bin/token", FakeReply::json(200, {{"errcode", 1}, {"errmsg", "bad app"}})}},
         "ConnectionFailed: Weixin access token lookup failed: bad app"},
        {{{"/cgi-bin/token", FakeReply::json(200, {{"access_token", "   "}})}},
         R"(ConnectionFailed: Weixin access token lookup failed: {"access_token":"   "})"},
        {{{"/cgi-bin/token", FakeReply::text(200, "nope")}},
         "ConnectionFailed: Invalid Weixin access token response: nope"},
        {{{"/cgi-bin/token", FakeReply::text(500, "down")}},
         "ConnectionFailed: Weixin access token API error 500: down"},
        {{{"/cgi-bin/token", FakeReply::json(200, {{"access_token", "AT"}})},
          {"/cgi-bin/message/custom/send", FakeReply::json(200, {{"errcode", "0"}})}},
         ""},
        {{{"/cgi-bin/token", FakeReply::json(200, {{"access_token", "AT"}})},
          {"/cgi-bin/message/custom/send", FakeReply::json(200, {{"errcode", 2}, {"errmsg", ""}})}},
         R"(SendMessageFailed: Weixin send failed: {"errcode":2,"errmsg":""})"},
        {{{"/cgi-bin/token", FakeReply::json(200, {{"access_token", "AT"}})},
          {"/cgi-bin/message/custom/send", FakeReply::text(503, "busy")}},
         "SendMessageFailed: Weixin send API error 503: busy"},
    };
    for (auto& c : cases) {
      std::size_t before = h.api.requests().size();
      for (auto& [path, reply] : c.replies) h.api.push_for(path, reply);
      auto r = co_await h.channel->send("u1", m, "a");
      std::string got =
          r.ok() ? "" : std::string(channel::kind_name(r.error().kind())) + ": " + r.error().message();
      EXPECT_EQ(got, c.error);
      // A token failure sends nothing more.
      if (c.replies.size() == 1) EXPECT_EQ(h.api.requests().size(), before + 1);
    }

    // A progress message is absorbed without a request; unknown accounts are refused.
    std::size_t before = h.api.requests().size();
    channel::Message progress = m;
    progress.message_type = "progress";
    auto absorbed = co_await WeixinChannel::create()->send("u1", progress, std::nullopt);
    EXPECT_TRUE(absorbed.ok());
    if (absorbed.ok()) EXPECT_EQ(absorbed.value().status, "updated");
    auto none = co_await WeixinChannel::create()->send("u1", m, std::nullopt);
    EXPECT_EQ(none.ok() ? "" : none.error().message(), "No configured Weixin account available");
    auto stopped = co_await h.channel->send("u1", m, "zzz");
    EXPECT_EQ(stopped.ok() ? "" : stopped.error().message(), "Client not initialized for account: zzz");
    EXPECT_EQ(h.api.requests().size(), before);
    co_await h.api.stop();
  }());
}

TEST(WeixinChannelLifecycle, StartRefusesDisabledAccountsAndPicksDefaults) {
  platform::block_on([]() -> Task<void> {
    auto ch = WeixinChannel::create();
    // An account the channel cannot read is refused by the member it lacks, a disabled one as not enabled.
    auto r = co_await ch->start("x", parse(R"({"appId":"a"})"));
    EXPECT_EQ(r.ok() ? "" : r.error().message(), "Invalid account config: missing member \"token\"");
    r = co_await ch->start("x", parse(R"({"app_id":"a","app_secret":"s","token":"t"})"));
    EXPECT_EQ(r.ok() ? "" : r.error().message(), "Invalid account config: missing member \"enabled\"");
    r = co_await ch->start("x", parse(R"({"appId":"a","appSecret":"s","token":"t","enabled":false})"));
    EXPECT_EQ(r.ok() ? "" : r.error().message(), "Channel is not enabled");
    EXPECT_FALSE(ch->is_running("x"));
    channel::ChannelConfig config = channel::default_config();
    config.accounts["x"] = json::object();
    config.accounts["default"] = json::object();
    ch->configure(config);
    EXPECT_EQ(ch->default_account_id(), "default");
    config.accounts = json::object{{"x", json::object()}, {"y", json::object()}};
    ch->configure(config);
    EXPECT_EQ(ch->default_account_id(), "x");
    EXPECT_TRUE((co_await ch->stop("never")).ok());
  }());
}

// POSTs or GETs through a real HTTP server with the webhook route.
struct Served {
  std::shared_ptr<channel::ExtensionRegistry> registry = std::make_shared<channel::ExtensionRegistry>();
};

std::string now_text() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A query signed now with a nonce of its own: each callback is one the platform would send once.
std::string signed_query(const std::string& token, const std::string& extra = "") {
  static int nonces = 0;
  std::string timestamp = now_text();
  std::string nonce = "nonce" + std::to_string(++nonces);
  std::string sig = weixin_signature(token, timestamp, nonce);
  return "?signature=" + sig + "&timestamp=" + timestamp + "&nonce=" + nonce + extra;
}

std::string text_xml(const std::string& id, const std::string& to = "gh_a",
                     const std::string& type = "text") {
  return "<xml><ToUserName><![CDATA[" + to +
         "]]></ToUserName><FromUserName><![CDATA[user1]]></FromUserName>"
         "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[" +
         type +
         "]]></MsgType>"
         "<Content><![CDATA[hello]]></Content><MsgId>" +
         id + "</MsgId></xml>";
}

TEST(WeixinWebhook, VerificationAndMessagesOverHttp) {
  platform::block_on([]() -> Task<void> {
    Harness h;
    co_await h.start();
    auto registry = std::make_shared<channel::ExtensionRegistry>();
    h.channel->with_extension([&](const std::shared_ptr<channel::ChannelExtension>& ext) {
      registry->register_with_context(ext, context(h.logger.funcs()));
      return 0;
    });
    internal::httpx::Server server("127.0.0.1", 0);
    platform::TaskGroup group;
    group.spawn(server.serve(testsupport::webhook_route(registry)));
    platform::http::Client client("http://127.0.0.1:" + std::to_string(server.port()));
    auto call = [&](platform::http::Method method, std::string target,
                    std::string body) -> Task<std::pair<int, std::string>> {
      auto response =
          co_await client.request(method, target, body.empty() ? std::nullopt : std::optional(body));
      int status = response.status();
      co_return std::pair(status, co_await response.text());
    };
    using M = platform::http::Method;

    const std::string now = now_text();
    std::string sig = weixin_signature("tok", now, "nonce1");
    std::string upper = sig;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
      M method;
      std::string target, body;
      int status;
      std::string answer;
    } cases[] = {
        {M::Get, "/webhook/weixin" + signed_query("tok", "&echostr=abc"), "", 200, "abc"},
        {M::Get,
         "/webhook/weixin?signature=%20" + upper + "%20&timestamp=" + now + "&nonce=nonce1&echostr=e2", "",
         200, "e2"},
        {M::Get, "/webhook/weixin" + signed_query("wrong", "&echostr=abc"), "", 400,
         "Weixin signature mismatch"},
        {M::Post, "/webhook/weixin" + signed_query("wrong"), text_xml("1"), 400, "Weixin signature mismatch"},
        {M::Post, "/webhook/weixin" + signed_query("tok"), "<xml><Encrypt>x</Encrypt></xml>", 400,
         "Encrypted Weixin webhooks are not supported yet"},
        {M::Post, "/webhook/weixin" + signed_query("tok"), text_xml("9", "gh_a", "event"), 200, "success"},
        {M::Post, "/webhook/weixin" + signed_query("tok"), "\xFF", 400,
         "Invalid UTF-8 in Weixin webhook body"},
        {M::Put, "/webhook/weixin", "", 400, "Method not allowed: PUT"},
    };
    for (const auto& c : cases) {
      auto [status, answer] = co_await call(c.method, c.target, c.body);
      EXPECT_EQ(status, c.status) << c.target;
      EXPECT_EQ(answer, c.answer) << c.target;
    }
    EXPECT_TRUE(h.handler->messages.empty());

    // A text message reaches the handler once; its reply goes to the custom-service API. The HTTP answer
    // comes while the handler is still held.
    h.handler->held = true;
    h.api.push_for("/cgi-bin/token", FakeReply::json(200, {{"access_token", "AT"}}));
    h.api.push_for("/cgi-bin/message/custom/send", FakeReply::json(200, {{"errcode", 0}}));
    auto [status, answer] = co_await call(M::Post, "/webhook/weixin" + signed_query("tok"), text_xml("42"));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, "success");
    EXPECT_EQ(h.handler->replies_done, 0u);
    // The same message again under a signature of its own (a platform resend): answered, not handled.
    auto repeated = co_await call(M::Post, "/webhook/weixin" + signed_query("tok"), text_xml("42"));
    EXPECT_EQ(repeated.second, "success");
    h.handler->release();
    testsupport::CapturedRequest sent = co_await h.api.wait_for_requests(2);
    EXPECT_EQ(sent.body, R"({"touser":"user1","msgtype":"text","text":{"content":"echo: hello"}})");
    EXPECT_EQ(h.handler->messages.size(), 1u);
    if (!h.handler->messages.empty()) {
      EXPECT_EQ(h.handler->messages[0].channel_id, "weixin");
      EXPECT_EQ(h.handler->messages[0].account_id, "a");
      EXPECT_EQ(h.handler->messages[0].message.id, "42");
    }

    // A failing handler is logged, not answered as an error.
    h.handler->fail_with = "boom";
    auto failing = co_await call(M::Post, "/webhook/weixin" + signed_query("tok"), text_xml("43"));
    EXPECT_EQ(failing.second, "success");
    co_await h.handler->wait_for(2);
    // The line is logged once the handler's failure has reached the channel: looked for until it is.
    auto logged = [&h] {
      return std::find(h.logger.lines->begin(), h.logger.lines->end(),
                       "error: Error processing Weixin message: Failure(boom)") != h.logger.lines->end();
    };
    EXPECT_TRUE(co_await testsupport::loop_wait_until(logged));

    client.close();
    group.cancel();
    co_await group.wait();
    co_await h.api.stop();
  }());
}

// Replayed and stale callbacks: a signature is good for one body within five minutes of its timestamp.
TEST(WeixinWebhook, StaleAndReplayedCallbacksAreRefused) {
  platform::block_on([]() -> Task<void> {
    std::int64_t now = 1800000000;
    trelmont::clock::ManualClock clock(now * 1000);
    auto ch = configured_channel(
        {{"a", json::object{{"appId", "1"}, {"appSecret", "s"}, {"token", "tok"}, {"originalId", "gh_a"}}}});
    auto handler = std::make_shared<testsupport::RecordingHandler>();
    ch->set_message_handler(handler);
    ch->set_clock(clock);
    auto request = [](std::string method, std::string timestamp, std::string nonce, std::string body) {
      return channel::ExtensionRequest{.method = std::move(method),
                                       .path = "/webhook/weixin",
                                       .headers = {},
                                       .body = std::move(body),
                                       .query = {{"signature", weixin_signature("tok", timestamp, nonce)},
                                                 {"timestamp", timestamp},
                                                 {"nonce", nonce},
                                                 {"echostr", "e"}}};
    };
    const std::string stale(kStaleCallbackText), reused(kReusedSignatureText);
    struct Case {
      std::string method;
      std::int64_t offset;
      std::string nonce, msg_id;
      int status;
      std::string answer;
      std::size_t handled;  // messages handed on so far
    } cases[] = {
        {"POST", 0, "n1", "1", 200, "success", 1},
        {"POST", 0, "n1", "1", 200, "success", 1},  // the platform's retry: a duplicate
        {"POST", 0, "n1", "2", 400, reused, 1},     // the same signature with another body
        {"POST", -301, "n2", "3", 400, stale, 1},   // the 2001 timestamp's kind
        {"POST", 301, "n3", "4", 400, stale, 1},
        {"POST", -299, "n4", "5", 200, "success", 2},
        {"POST", 299, "n5", "6", 200, "success", 3},
        {"GET", -301, "n6", "", 400, stale, 3},
        {"GET", 0, "n7", "", 200, "e", 3},
    };
    for (const auto& c : cases) {
      auto answer = co_await ch->handle_webhook(request(c.method, std::to_string(now + c.offset), c.nonce,
                                                        c.msg_id.empty() ? "" : text_xml(c.msg_id)));
      EXPECT_EQ(answer.status, c.status) << c.nonce << " " << c.msg_id;
      EXPECT_EQ(answer.body, c.answer) << c.nonce << " " << c.msg_id;
      while (handler->messages.size() < c.handled) co_await handler->changed.wait();
      EXPECT_EQ(handler->messages.size(), c.handled) << c.nonce << " " << c.msg_id;
    }
    auto garbage = co_await ch->handle_webhook(request("POST", "soon", "n8", text_xml("7")));
    EXPECT_EQ(garbage.body, stale);
    // Past its window the signature is stale, whatever was remembered of it.
    now += 301;
    clock.advance(301'000);
    auto late = co_await ch->handle_webhook(request("POST", "1800000000", "n1", text_xml("1")));
    EXPECT_EQ(late.body, stale);
    // A new callback sweeps the remembered ones out of the window: n5's and its own stay.
    auto fresh = co_await ch->handle_webhook(request("POST", std::to_string(now), "n9", text_xml("9")));
    EXPECT_EQ(fresh.body, "success");
    EXPECT_EQ(ch->state().signed_callbacks.size(), 2u);
  }());
}

// The callback is answered before its message's handling begins: the handler, and the reply's send after
// it, run once the webhook call has returned, so neither delays the answer the platform waits for.
TEST(WeixinWebhook, CallbackIsAnsweredBeforeItsHandlingBegins) {
  platform::block_on([]() -> Task<void> {
    auto ch = configured_channel({{"a", json::object{{"appId", "1"}, {"appSecret", "s"}, {"token", "tok"}}}});
    auto handler = std::make_shared<testsupport::RecordingHandler>();
    ch->set_message_handler(handler);
    const std::string now = now_text();
    for (const std::string nonce : {"n1", "n2"}) {
      channel::ExtensionRequest request{
          .method = "POST",
          .path = "/webhook/weixin",
          .headers = {},
          .body = text_xml(nonce),
          .query = {
              {"signature", weixin_signature("tok", now, nonce)}, {"timestamp", now}, {"nonce", nonce}}};
      const std::size_t before = handler->messages.size();
      auto answer = co_await ch->handle_webhook(std::move(request));
      EXPECT_EQ(answer.body, "success");
      EXPECT_EQ(handler->messages.size(), before) << nonce;
      co_await handler->wait_for(before + 1);
      EXPECT_EQ(handler->messages.back().message.id, nonce);
    }
  }());
}

TEST(WeixinWebhook, AccountChoiceDedupAndEmptyToken) {
  platform::block_on([]() -> Task<void> {
    auto ch = configured_channel({
        {"a", json::object{{"appId", "1"}, {"appSecret", "s"}, {"token", "ta"}, {"originalId", "x"}}},
        {"b", json::object{{"appId", "2"}, {"appSecret", "s"}, {"token", "tb"}, {"originalId", "y"}}},
        {"c", json::object{{"appId", "3"}, {"appSecret", "s"}, {"token", ""}}},
    });
    channel::ExtensionRequest request{
        .method = "POST", .path = "/webhook/weixin", .headers = {}, .body = "", .query = {}};
    EXPECT_EQ(ch->resolve_account_for_xml(request, "<xml><ToUserName>y</ToUserName></xml>"), "b");
    EXPECT_EQ(ch->resolve_account_for_xml(request, "<xml></xml>"), "a");
    request.query = {{"account_id", "c"}};
    EXPECT_EQ(ch->resolve_account_for_xml(request, "<xml><ToUserName>y</ToUserName></xml>"), "c");
    request.query = {{"account_id", "nope"}};
    EXPECT_EQ(ch->resolve_account_from_query(request), "a");

    // An account without a token cannot verify anything: any signature over the empty token is refused.
    std::string sig = weixin_signature("", "1", "n");
    channel::ExtensionRequest get{
        .method = "GET",
        .path = "/webhook/weixin",
        .headers = {},
        .body = "",
        .query = {{"account_id", "c"}, {"signature", sig}, {"timestamp", "1"}, {"nonce", "n"}}};
    auto answer = co_await ch->handle_webhook(get);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "Weixin token not configured");
    get.method = "POST";
    answer = co_await ch->handle_webhook(get);
    EXPECT_EQ(answer.body, "Weixin token not configured");
    auto none = co_await WeixinChannel::create()->handle_webhook(get);
    EXPECT_EQ(none.body, "No matching Weixin account configured for webhook");

    for (int i = 0; i < 129; ++i) EXPECT_FALSE(ch->is_duplicate_message_id(std::to_string(i)));
    EXPECT_TRUE(ch->is_duplicate_message_id("128"));
    EXPECT_FALSE(ch->is_duplicate_message_id("0"));
  }());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
