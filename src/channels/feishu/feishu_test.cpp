/*
 * Checks how account settings are read, the client's URL, encoding and reply helpers, how tenant
 * tokens are fetched, held and renewed, and that copies of a channel share one state. The parsing
 * tables pair each input with its expected outcome and print the input when a row fails. The
 * client tests run a coroutine under block_on against a FakeHttpServer: replies are queued before
 * the call that uses them, and the recorded requests are examined afterwards. Because a token
 * stays held after a call, each token scenario takes its own app id or domain.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "channels/feishu/account.hpp"
#include "channels/feishu/channel.hpp"
#include "channels/feishu/client.hpp"
#include "channels/test_harness.hpp"
#include "platform/json/value.hpp"
#include "support/channel_support.hpp"

namespace {

namespace json = boost::json;
using namespace channels::feishu;
using namespace channels::harness;

// The two spellings follow different rules. With appId and appSecret the other keys are optional:
// enabled becomes true, domain feishu and reactions own. The snake_case spelling is accepted in
// the fifth row, which gives the further settings too; app_id and app_secret alone, a mix of both
// spellings, or input that is no object give a disabled account with an empty app id.
TEST(FeishuAccount, TolerantReading) {
  struct Case {
    std::string input;
    bool enabled;
    std::string app_id, domain, mode;
    std::optional<std::string> reactions;
  } cases[] = {
      {R"({"appId":"a","appSecret":"s"})", true, "a", "feishu", "webhook", "own"},
      {R"({"appId":"a","appSecret":"s","enabled":"no"})", true, "a", "feishu", "webhook", "own"},
      {R"({"appId":"a","appSecret":"s","enabled":false})", false, "a", "feishu", "webhook", "own"},
      {R"({"appId":"a","appSecret":"s","connectionMode":5,"connection_mode":"websocket"})", true, "a",
       "feishu", "websocket", "own"},
      {R"({"app_id":"a","app_secret":"s","domain":"lark","connection_mode":"websocket","dm_policy":"pairing","enabled":true})",
       true, "a", "lark", "websocket", std::nullopt},
      {R"({"app_id":"a","app_secret":"s"})", false, "", "feishu", "webhook", "own"},
      {R"({"appId":"a","app_secret":"s"})", false, "", "feishu", "webhook", "own"},
      {R"([])", false, "", "feishu", "webhook", "own"},
      {R"("x")", false, "", "feishu", "webhook", "own"},
  };
  // A value of the wrong type does not fail the read: "no" for enabled leaves it true, and the
  // number 5 for connectionMode lets connection_mode supply websocket.
  for (const auto& c : cases) {
    FeishuAccountConfig got = get_feishu_config(parse(c.input));
    EXPECT_EQ(got.enabled, c.enabled) << c.input;
    EXPECT_EQ(got.app_id, c.app_id) << c.input;
    EXPECT_EQ(got.domain, c.domain) << c.input;
    EXPECT_EQ(got.connection_mode, c.mode) << c.input;
    EXPECT_EQ(got.reaction_notifications, c.reactions) << c.input;
  }
  FeishuAccountConfig headers = get_feishu_config(
      parse(R"({"appId":"a","appSecret":"s","websocketHeaders":{"x":1},"websocket_headers":{"y":"2"}})"));
  EXPECT_FALSE(headers.websocket_headers);  // an undecodable camelCase value does not fall back
  // Without the camelCase key the snake_case headers are read, so the empty result above came from
  // the bad value and not from the spelling.
  headers = get_feishu_config(parse(R"({"appId":"a","appSecret":"s","websocket_headers":{"y":"2"}})"));
  EXPECT_EQ(headers.websocket_headers, (HeaderList{{"y", "2"}}));

  // from_json is called directly because it throws on a bad field, where get_feishu_config above
  // just left the headers unset. Without ADD_FAILURE a decoder that accepted null would pass
  // unnoticed.
  try {
    FeishuAccountConfig::from_json(
        parse(R"({"app_id":"a","app_secret":"s","domain":"d","connection_mode":"w",)"
              R"("dm_policy":"p","enabled":true,"websocket_headers":null})"));
    ADD_FAILURE() << "null headers were accepted";
  } catch (const platform::json::DecodeError& e) {
    EXPECT_EQ(e.message(), "Map::from_json: expected object");
  }
  FeishuAccountConfig secret =
      get_feishu_config(parse(R"({"appId":"a","appSecret":"SECRET1","verifyToken":"VT99"})"));
  // The debug text must contain neither the app secret nor the verify token, so that printing a
  // config does not give them away.
  EXPECT_EQ(secret.debug().find("SECRET1"), std::string::npos);
  EXPECT_EQ(secret.debug().find("VT99"), std::string::npos);
}

TEST(FeishuClient, BaseUrlsPercentEncodingAndEnvelope) {
  EXPECT_EQ(feishu_base_url("lark"), kLarkBaseUrl);
  EXPECT_EQ(feishu_base_url("feishu"), kFeishuBaseUrl);
  EXPECT_EQ(feishu_base_url("Lark"), "https://Lark");
  EXPECT_EQ(feishu_base_url("open.example.test:8443"), "https://open.example.test:8443");
  EXPECT_EQ(feishu_base_url("http://127.0.0.1:9/"), "http://127.0.0.1:9/");
  // Letters, digits and - . _ ~ pass unchanged. Other characters are escaped byte by byte in
  // UTF-8, so é gives the two escapes %C3%A9, and a space gives %20 rather than a plus sign.
  EXPECT_EQ(percent_encode("om_abc-1.2_~"), "om_abc-1.2_~");
  EXPECT_EQ(percent_encode("a/b?c=d&e é"), "a%2Fb%3Fc%3Dd%26e%20%C3%A9");

  struct Case {
    std::string input;
    std::string result;  // "code|msg" or the error message
  } cases[] = {
      {R"({"code":"42","msg":"x"})", "42|x"},
      {R"({"code":1.9})", "1|"},
      {R"({"code":"0x1F","msg":5})", "31|"},
      {R"({"code":"12a"})", "C: invalid response code"},
      {R"({"code":"99999999999"})", "C: invalid response code"},
      {R"({"code":true})", "C: missing response code"},
      {R"({"msg":"x"})", "C: missing response code"},
      {R"([1])", "C: missing response code"},
      {R"({"code":3000000000})", "2147483647|"},
      {R"({"code":-3000000000.5})", "-2147483648|"},
  };
  // Numeric codes are cut toward zero (1.9 gives 1) and clamped to 32 bits (3000000000 gives
  // 2147483647). String codes are parsed as integers, so "0x1F" gives 31, but one out of range is
  // an error instead of being clamped. A boolean counts as missing, and a msg that is no string
  // reads as empty. "C" is the prefix of the error texts.
  for (const auto& c : cases) {
    auto r = parse_json_code_msg(parse(c.input), "C");
    std::string got = r.ok() ? std::to_string(r.value().code) + "|" + r.value().msg : r.error().message();
    EXPECT_EQ(got, c.result) << c.input;
    if (!r.ok()) EXPECT_EQ(r.error().kind(), channel::ChannelError::Kind::SendMessageFailed);
  }
}

TEST(FeishuClient, TenantTokenRequestAndErrors) {
  // The checks inside the coroutine are EXPECT macros because gtest's ASSERT macros use a plain
  // return, which a coroutine cannot contain. Values that need a success are therefore guarded by
  // hand, as with authed.ok() below.
  platform::block_on([]() -> Task<void> {
    FakeHttpServer api;
    FeishuAccountConfig config = get_feishu_config(json::object{{"appId", "cli_a"}, {"appSecret", "sec"}});
    config.domain = api.url();
    FeishuClient client(config);
    api.push(
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-1"}, {"expire", 7200}}));
    auto token = co_await client.load_tenant_access_token();
    // On failure the error text takes the place of the token, so a failed check shows why the call
    // failed.
    EXPECT_EQ(token.ok() ? token.value() : token.error().message(), "t-1");
    auto sent = co_await api.wait_for_requests(1);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/open-apis/auth/v3/tenant_access_token/internal");
    EXPECT_EQ(sent.body, R"({"app_id":"cli_a","app_secret":"sec"})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_FALSE(sent.header("Authorization"));

    // An empty token counts as missing, while a reply without msg does not decode at all, even
    // with code 0 and a token present.
    struct Case {
      FakeReply reply;
      std::string error;
    } cases[] = {
        {FakeReply::text(500, "oops"), "Feishu auth failed: 500 - oops"},
        {FakeReply::json(200, {{"code", 9}, {"msg", "bad secret"}}), "Feishu auth failed: bad secret"},
        {FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", ""}}),
         "Feishu auth response missing tenant_access_token"},
        {FakeReply::json(200, {{"code", 0}, {"tenant_access_token", "t"}}),
         "Failed to decode Feishu auth response"},
        {FakeReply::text(200, "not json"), "Failed to decode Feishu auth response"},
    };
    // Failures are never held: each case asks again (another app, since cli_a's token is held now).
    FeishuAccountConfig other = config;
    other.app_id = "cli_b";
    for (auto& c : cases) {
      api.push(c.reply);
      auto r = co_await FeishuClient(other).load_tenant_access_token();
      EXPECT_EQ(r.ok() ? "<token>" : r.error().message(), c.error);
      if (!r.ok()) EXPECT_EQ(r.error().kind(), channel::ChannelError::Kind::ConnectionFailed);
    }

    // The authorised client sends the token and the fixed headers with every request.
    api.push(FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-2"}}));
    // This second reply answers the GET below; the first one goes to the token request that
    // authed_feishu_http_client makes beforehand.
    api.push(FakeReply::json(200, {{"code", 0}}));
    FeishuAccountConfig third = config;
    third.app_id = "cli_c";
    auto authed = co_await authed_feishu_http_client(third);
    EXPECT_TRUE(authed.ok());
    if (authed.ok()) {
      auto response = co_await authed.value()->get("/open-apis/im/v1/messages/om_1");
      co_await response.text();
      authed.value()->close();
      const auto& last = api.requests().back();
      EXPECT_EQ(last.header("Authorization"), "Bearer t-2");
      EXPECT_EQ(last.header("Content-Type"), "application/json");
      EXPECT_EQ(last.header("Connection"), "close");
    }
    // A base URL with a path gets the token request but cannot hold the authorised client.
    FeishuAccountConfig with_path = config;
    with_path.domain = api.url() + "/prefix";
    api.push(FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-3"}}));
    // The app id is still cli_a, whose token is held for the plain URL. The request recorded under
    // /prefix shows that the held token is not reused for another domain.
    auto refused = co_await authed_feishu_http_client(with_path);
    // The comparison stops after 38 characters, the fixed text and one letter, because the rest of
    // the message is not pinned down here.
    EXPECT_EQ(refused.ok() ? "" : refused.error().message().substr(0, 38),
              "Failed to create Feishu HTTP client: F");
    EXPECT_EQ(api.requests().back().target, "/prefix/open-apis/auth/v3/tenant_access_token/internal");
    co_await api.stop();

    // Again cli_a with another domain: the held token must not hide the failed connection.
    FeishuAccountConfig unreachable = config;
    unreachable.domain = "http://127.0.0.1:1";
    auto down = co_await FeishuClient(unreachable).load_tenant_access_token();
    EXPECT_EQ(down.ok() ? "" : down.error().message().substr(0, 36), "Failed to load Feishu access token: ");
  }());
}

// One token serves every call of an account until the expiry the platform gave less five minutes; a 401
// from the platform drops it and the call is sent once more with a new one; a token given only two seconds
// is held for one.
TEST(FeishuClient, TenantTokenIsHeldUntilItsExpiryAndRenewedOnA401) {
  platform::block_on([]() -> Task<void> {
    FakeHttpServer api;
    // Tokens are numbered as they are issued, so "t-2" in a request proves which token reply it
    // came from.
    int issued = 0;
    auto token_reply = [&issued](std::int32_t expire) {
      ++issued;
      return FakeReply::json(200, {{"code", 0},
                                   {"msg", "ok"},
                                   {"tenant_access_token", "t-" + std::to_string(issued)},
                                   {"expire", expire}});
    };
    const std::string kToken = std::string(kTenantTokenPath);
    // This default answers each message request for which no reply was pushed. The single 401
    // pushed later therefore hits one send, and the repeated send succeeds.
    api.set_default_for(
        "/open-apis/im/v1/messages",
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", {{"message_id", "om_1"}}}}));
    FeishuAccountConfig config = get_feishu_config(json::object{{"appId", "cli_hold"}, {"appSecret", "sec"}});
    config.domain = api.url();
    FeishuClient client(config);
    // Counts over all requests since the server started, so the expected numbers below add up: 1,
    // then 2, then 4.
    auto tokens_asked = [&] {
      std::size_t n = 0;
      for (const auto& r : api.requests()) n += r.target == kToken ? 1 : 0;
      return n;
    };
    auto authorizations = [&] {
      std::vector<std::string> out;
      for (const auto& r : api.requests())
        if (r.target != kToken) out.emplace_back(r.header("Authorization").value_or(""));
      return out;
    };

    // With an expiry of 7200 seconds this token is held for 6900, far longer than the test runs.
    api.push_for(kToken, token_reply(7200));
    for (int i = 0; i < 5; ++i) {
      auto sent = co_await client.send_text_message("oc_1", "hi", std::nullopt);
      EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().message());
    }
    EXPECT_EQ(tokens_asked(), 1u);
    EXPECT_EQ(authorizations(), std::vector<std::string>(5, "Bearer t-1"));

    // The platform refuses the token: a new one, and the same request again with it.
    api.push_for("/open-apis/im/v1/messages", FakeReply::json(401, {{"code", 99991663}, {"msg", "invalid"}}));
    api.push_for(kToken, token_reply(7200));
    auto retried = co_await client.send_text_message("oc_1", "again", std::nullopt);
    EXPECT_TRUE(retried.ok()) << (retried.ok() ? "" : retried.error().message());
    EXPECT_EQ(tokens_asked(), 2u);
    auto seen = authorizations();
    // The last two sends are the refused one with the old token and its repetition with the new
    // one.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
              (std::vector<std::string>{"Bearer t-1", "Bearer t-2"}));
    // And the new token is the one held afterwards.
    co_await client.send_text_message("oc_1", "after", std::nullopt);
    EXPECT_EQ(authorizations().back(), "Bearer t-2");
    EXPECT_EQ(tokens_asked(), 2u);

    // A short-lived token: held for half its time, then asked for again.
    FeishuAccountConfig brief = config;
    brief.app_id = "cli_brief";
    FeishuClient short_lived(brief);
    api.push_for(kToken, token_reply(2));
    auto first = co_await short_lived.load_tenant_access_token();
    // No second token reply is queued here, so this call has to be served from the held token.
    auto held = co_await short_lived.load_tenant_access_token();
    EXPECT_EQ(first.ok() && held.ok() ? held.value() : "", "t-3");
    // 1100 ms is just past the one second for which the token is held.
    co_await platform::sleep_ms(1100);
    api.push_for(kToken, token_reply(7200));
    auto renewed = co_await short_lived.load_tenant_access_token();
    EXPECT_EQ(renewed.ok() ? renewed.value() : "", "t-4");
    EXPECT_EQ(tokens_asked(), 4u);
    co_await api.stop();
  }());
}

// A copied FeishuChannel is a second handle on the same state: a context or handler set through
// one copy is seen through the other.
TEST(FeishuChannelState, NewChannelAndLogging) {
  FeishuChannel channel;
  FeishuChannel copy = channel;
  EXPECT_EQ(channel.state().config, channel::default_config());
  EXPECT_TRUE(channel.state().accounts.empty());
  EXPECT_FALSE(channel.state().extension_context);
  channel.log_info("dropped");  // no context: nothing happens
  testsupport::RecordingLogger logger;
  copy.state().extension_context = context(logger.funcs());
  channel.log_warn("seen");
  // "dropped" is absent because it was logged before a context existed; such lines are not kept
  // for later.
  EXPECT_EQ(*logger.lines, std::vector<std::string>{"warn: seen"});
  auto first = std::make_shared<testsupport::RecordingHandler>();
  auto second = std::make_shared<testsupport::RecordingHandler>();
  channel.set_message_handler(first);
  channel.set_message_handler(second);
  // Setting a handler replaces the earlier one instead of adding to it.
  EXPECT_EQ(copy.state().message_handler, second);
}

}  // namespace
