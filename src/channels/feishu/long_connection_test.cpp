#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "channel/registry.hpp"
#include "channel/runtime.hpp"
#include "channels/feishu/channel.hpp"
#include "channels/feishu/frame.hpp"
#include "channels/test_harness.hpp"
#include "platform/digest.hpp"
#include "platform/json/value.hpp"
#include "platform/websocket/connection.hpp"
#include "support/channel_support.hpp"
#include "support/pace.hpp"

// Lambda coroutines here are awaited in the statement that calls them or owned by the task group that runs
// them until the test waits for it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
namespace {

namespace json = boost::json;
using namespace channels::feishu;
using namespace channels::harness;

std::string hex(std::string_view bytes) { return platform::digest::hex(bytes); }

TEST(FeishuFrame, ByteVectorsAndRoundTrips) {
  EXPECT_EQ(hex(encode_feishu_websocket_frame({})), "0800100018002000");
  EXPECT_EQ(hex(encode_header_message({"type", "ping"})), "0a04747970651204" + hex("ping"));
  FeishuWebSocketFrame with_header;
  with_header.headers = {{"type", "ping"}};
  EXPECT_EQ(hex(encode_feishu_websocket_frame(with_header)).substr(16, 4), "2a0c");

  FeishuWebSocketFrame full{
      5, 7, 2, 1, {{"type", "event"}, {"sum", "1"}}, "json", "event", std::string("\x00\x01", 2), "L9"};
  std::string bytes = encode_feishu_websocket_frame(full);
  auto back = decode_feishu_websocket_frame(bytes);
  EXPECT_EQ(std::get<FeishuWebSocketFrame>(back), full);
  EXPECT_EQ(encode_feishu_websocket_frame(std::get<FeishuWebSocketFrame>(back)), bytes);
  FeishuWebSocketFrame negative;
  negative.service = -1;
  EXPECT_EQ(encode_feishu_websocket_frame(negative).size(),
            2u + 2 + (1 + 10) + 2);  // service takes ten bytes
  EXPECT_EQ(std::get<FeishuWebSocketFrame>(decode_feishu_websocket_frame("")), FeishuWebSocketFrame{});

  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"\x08" + std::string(10, '\xFF') + "\x01", "invalid seq_id"},
      {std::string("\x10\x80", 2), "invalid log_id"},
      {std::string("\x2A\x03\x2D\x00\x00", 5), "unsupported header wire type"},
      {std::string("\x2A\x05\x0A\x09xyz", 7), "invalid header key"},
      {std::string("\x2A\x02\x18\x80", 4), "invalid header varint"},
      {std::string("\x2A\x02\x1A\x05", 4), "invalid header field"},
      {std::string("\x50\x80", 2), "invalid varint field"},
      {std::string("\x62\x01", 2), "invalid length-delimited field"},
      {std::string("\x61\x00", 2), "unsupported frame wire type"},
      {std::string("\x42\x7F\x00", 3), "invalid payload"},
      {std::string("\x80", 1), "invalid frame tag"},
  };
  for (const auto& c : cases) {
    auto r = decode_feishu_websocket_frame(c.bytes);
    EXPECT_EQ(std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "<frame>", c.error)
        << hex(c.bytes);
  }
  auto skipped = decode_feishu_websocket_frame(std::string("\x62\x01z\x08\x03", 5));
  EXPECT_EQ(std::get<FeishuWebSocketFrame>(skipped).seq_id, 3u);

  FeishuWebSocketFrame headers;
  headers.headers = {{"k", "first"}, {"k", "second"}, {"n", "-3"}, {"big", "4294967296"}, {"bad", "abc"}};
  EXPECT_EQ(feishu_ws_header(headers, "k"), "first");
  EXPECT_EQ(parse_feishu_ws_header_int(headers, "n"), -3);
  EXPECT_FALSE(parse_feishu_ws_header_int(headers, "big"));
  EXPECT_FALSE(parse_feishu_ws_header_int(headers, "bad"));
}

// A channel with account "a" in websocket mode, a recording handler and a fake open platform.
struct LongRoad {
  FakeHttpServer api;
  FeishuChannel channel;
  std::shared_ptr<testsupport::RecordingHandler> handler = std::make_shared<testsupport::RecordingHandler>();
  testsupport::RecordingLogger logger;
  channel::WebSocketClientRuntimeManager runtime;
  json::object account() const {
    return json::object{{"appId", "cli_a"},        {"appSecret", "SECRET"}, {"domain", api.url()},
                        {"verifyToken", "VTOKEN"}, {"encryptKey", "EK"},    {"connectionMode", "websocket"},
                        {"botName", "bot"}};
  }
  LongRoad() {
    api.set_default_for("/open-apis/auth/v3/tenant_access_token/internal",
                        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t"}}));
    channel.set_message_handler(handler);
    channel::ChannelConfig config = channel::default_config();
    config.accounts["a"] = account();
    channel.configure(config);
    channel.on_register(context(logger.funcs(), runtime.controller(), channel::websocket_client_connector(),
                                "http://127.0.0.1:1"));
  }
};

// Records what the channel sends over a fake connection.
struct SentFrames {
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  channel::WebSocketConnection connection() const {
    channel::WebSocketConnection c;
    c.id = "fake";
    auto s = sent;
    c.send_fn = [s](std::string bytes) { s->push_back(std::move(bytes)); };
    c.close_fn = [] {};
    c.on_message_fn = [](const channel::WebSocketConnection::MessageCallback&) {};
    c.on_close_fn = [](const std::function<void()>&) {};
    return c;
  }
};

FeishuWebSocketFrame event_frame(const json::value& event, std::vector<FeishuWebSocketHeader> extra = {}) {
  FeishuWebSocketFrame f;
  f.seq_id = 9;
  f.method = 1;
  f.headers = {{"type", "event"}, {"message_id", "mid"}};
  f.headers.insert(f.headers.end(), extra.begin(), extra.end());
  f.payload = platform::json::write(event);
  return f;
}

json::object message_event(const std::string& event_id, const std::string& message_id,
                           const std::string& text) {
  return json::object{
      {"header", {{"event_type", "im.message.receive_v1"}, {"event_id", event_id}, {"app_id", "cli_a"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
        {"message",
         {{"message_id", message_id},
          {"chat_id", "oc_1"},
          {"message_type", "text"},
          {"content", platform::json::write(json::object{{"text", text}})}}}}}};
}

TEST(FeishuLongConnection, PingsEventsAndChunks) {
  platform::block_on([]() -> Task<void> {
    LongRoad road;
    co_await road.channel.start("a", road.account());
    SentFrames out;
    FeishuWebSocketFrame ping{
        5,           7, 2, 0, {{"type", "ping"}, {"x", "y"}}, std::nullopt, std::nullopt, std::string("\x01"),
        std::nullopt};
    co_await road.channel.handle_platform_websocket_frame("a", out.connection(),
                                                          encode_feishu_websocket_frame(ping));
    FeishuWebSocketFrame pong =
        std::get<FeishuWebSocketFrame>(decode_feishu_websocket_frame(out.sent->at(0)));
    EXPECT_EQ(
        pong,
        (FeishuWebSocketFrame{
            5, 7, 2, 0, {{"type", "pong"}}, std::nullopt, std::nullopt, std::string("\x01"), std::nullopt}));

    // A single-frame event is dispatched (no verify token needed on the app's own connection) and
    // acknowledged.
    co_await road.channel.handle_platform_websocket_frame(
        "a", out.connection(), encode_feishu_websocket_frame(event_frame(message_event("e1", "m1", "hi"))));
    FeishuWebSocketFrame ack = std::get<FeishuWebSocketFrame>(decode_feishu_websocket_frame(out.sent->at(1)));
    EXPECT_EQ(ack.payload, R"({"code":200,"data":"T0s="})");
    EXPECT_EQ(ack.headers.back(), (FeishuWebSocketHeader{"biz_rt", "0"}));
    co_await road.handler->wait_for(1);

    // Chunks 2, 0, 1 of one event are dispatched once, after the last.
    std::string payload = platform::json::write(message_event("e2", "m2", "chunked"));
    std::size_t third = payload.size() / 3;
    std::string parts[3] = {payload.substr(0, third), payload.substr(third, third),
                            payload.substr(2 * third)};
    for (int seq : {2, 0, 1}) {
      FeishuWebSocketFrame f;
      f.method = 1;
      f.headers = {{"type", "event"}, {"message_id", "big"}, {"sum", "3"}, {"seq", std::to_string(seq)}};
      f.payload = parts[seq];
      co_await road.channel.handle_platform_websocket_frame("a", out.connection(),
                                                            encode_feishu_websocket_frame(f));
    }
    EXPECT_EQ(out.sent->size(), 3u);
    co_await road.handler->wait_for(2);
    EXPECT_EQ(road.handler->messages[1].message.text, "chunked");
    EXPECT_TRUE(road.channel.state().websocket_chunks.empty());

    // Incomplete events are bounded per account; a rejected event is acknowledged with 500.
    for (int i = 0; i < 70; ++i) {
      FeishuWebSocketFrame f;
      f.method = 1;
      f.headers = {{"type", "event"}, {"message_id", "p" + std::to_string(i)}, {"sum", "2"}, {"seq", "0"}};
      f.payload = "{";
      co_await road.channel.handle_platform_websocket_frame("a", out.connection(),
                                                            encode_feishu_websocket_frame(f));
    }
    EXPECT_EQ(road.channel.state().websocket_chunks.size(), kMaxChunkStatesPerAccount);
    co_await road.channel.handle_platform_websocket_frame(
        "a", out.connection(),
        encode_feishu_websocket_frame(event_frame(json::object{{"header", json::object()}})));
    FeishuWebSocketFrame rejected =
        std::get<FeishuWebSocketFrame>(decode_feishu_websocket_frame(out.sent->back()));
    EXPECT_EQ(rejected.payload, R"({"code":500})");
    co_await road.channel.wait_for_workers();
    co_await road.api.stop();
  }());
}

TEST(FeishuLongConnection, EndpointLookupAndDialRequestWithoutSecrets) {
  platform::block_on([]() -> Task<void> {
    FakeHttpServer api;
    struct Case {
      FakeReply reply;
      std::string result;
    } cases[] = {
        {FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", {{"URL", "wss://x/ws?ticket=T"}}}}),
         "wss://x/ws?ticket=T"},
        {FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", {{"URL", ""}}}}),
         "Feishu websocket endpoint response is missing data.URL"},
        {FakeReply::json(200, {{"code", 1}, {"msg", "app not found"}}),
         "Feishu websocket endpoint lookup failed: app not found"},
        {FakeReply::text(502, "bad gateway"), "Feishu websocket endpoint API error 502: bad gateway"},
        {FakeReply::text(200, "nope"), "Invalid Feishu websocket endpoint response: nope"},
        {FakeReply::json(200, {{"msg", "ok"}}),
         R"(Failed to decode Feishu websocket endpoint response: {"msg":"ok"})"},
    };
    for (auto& c : cases) {
      api.push(c.reply);
      auto r = co_await resolve_websocket_endpoint("cli_a", "sec", api.url());
      EXPECT_EQ(r.ok() ? r.value().url : r.error().message(), c.result);
    }
    const auto& sent = api.requests().front();
    EXPECT_EQ(sent.target, "/callback/ws/endpoint");
    EXPECT_EQ(sent.body, R"({"AppID":"cli_a","AppSecret":"sec"})");
    EXPECT_EQ(sent.header("locale"), "zh");
    co_await api.stop();

    FeishuAccountConfig config = get_feishu_config(json::object{{"appId", "cli_a"},
                                                                {"appSecret", "SECRET"},
                                                                {"verifyToken", "VT"},
                                                                {"encryptionKey", "EK"},
                                                                {"websocketHeaders", {{"X-A", "1"}}}});
    auto dial = feishu_websocket_dial_request("a", "wss://x/ws", config);
    std::string text = platform::json::write(dial.metadata);
    EXPECT_EQ(dial.client_id, "feishu:a");
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("VT"), std::string::npos);
    EXPECT_EQ(text.find("EK"), std::string::npos);
    EXPECT_EQ(platform::json::write(dial.metadata.at("headers")), R"({"X-A":"1"})");
    config.websocket_headers.reset();
    EXPECT_TRUE(feishu_websocket_dial_request("a", "u", config).metadata.at("headers").is_null());
  }());
}

TEST(FeishuLongConnection, StartInWebsocketModeKeepsALiveConnection) {
  platform::block_on([]() -> Task<void> {
    LongRoad road;
    // The platform end: a WebSocket listener that pings and sends one event, recording what comes back.
    platform::ws::Listener platform_end;
    road.api.set_default_for(
        "/callback/ws/endpoint",
        FakeReply::json(
            200, {{"code", 0},
                  {"msg", "ok"},
                  {"data", {{"URL", "ws://127.0.0.1:" + std::to_string(platform_end.port()) + "/ws"}}}}));
    platform::TaskGroup group;
    group.spawn(road.runtime.start());
    auto started = co_await road.channel.start("a", road.account());
    EXPECT_TRUE(started.ok());
    EXPECT_TRUE(road.channel.is_running("a"));
    platform::ws::Connection link = co_await platform_end.accept();
    FeishuWebSocketFrame ping{
        1, 0, 0, 0, {{"type", "ping"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    co_await link.write(true, encode_feishu_websocket_frame(ping));
    auto pong = co_await link.read();
    EXPECT_TRUE(pong.binary);  // the frame codec is binary, also for bytes that are valid UTF-8
    EXPECT_EQ(
        feishu_ws_header(std::get<FeishuWebSocketFrame>(decode_feishu_websocket_frame(pong.data)), "type"),
        "pong");
    co_await link.write(
        true, encode_feishu_websocket_frame(event_frame(message_event("e1", "m1", "over the link"))));
    auto ack = co_await link.read();
    EXPECT_TRUE(ack.binary);
    EXPECT_EQ(std::get<FeishuWebSocketFrame>(decode_feishu_websocket_frame(ack.data)).payload,
              R"({"code":200,"data":"T0s="})");
    co_await road.handler->wait_for(1);
    EXPECT_EQ(road.handler->messages[0].message.text, "over the link");

    // The platform drops the link: the runtime dials again (a fresh endpoint lookup).
    link.abort();
    platform::ws::Connection again = co_await platform_end.accept();
    std::size_t lookups = 0;
    for (const auto& r : road.api.requests()) lookups += r.target == "/callback/ws/endpoint";
    EXPECT_EQ(lookups, 2u);
    auto stopped = co_await road.channel.stop("a");
    EXPECT_TRUE(stopped.ok());
    EXPECT_FALSE(road.channel.is_running("a"));
    bool ended = false;
    try {
      co_await again.read();  // the client closes its link when the account stops
    } catch (const platform::ws::WebSocketError&) {
      ended = true;
    }
    EXPECT_TRUE(ended);
    co_await road.channel.wait_for_workers();
    group.cancel();
    co_await group.wait();
    co_await road.api.stop();
  }());
}

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The heartbeat against a platform end speaking the long-connection frames: the endpoint's ClientConfig
// gives PingInterval 1 s, so the client pings about each second (a control frame of type "ping" for the URL's
// service_id); pongs keep the link, while a platform that falls silent with the link still open (half-open)
// is dropped and dialled again (a fresh endpoint lookup) within a few intervals.
TEST(FeishuLongConnection, PingsAtThePlatformIntervalAndRedialsASilentLink) {
  platform::block_on([]() -> Task<void> {
    LongRoad road;
    platform::ws::Listener platform_end;
    road.api.set_default_for(
        "/callback/ws/endpoint",
        FakeReply::json(200, {{"code", 0},
                              {"msg", "ok"},
                              {"data",
                               {{"URL", "ws://127.0.0.1:" + std::to_string(platform_end.port()) +
                                            "/ws?device_id=d1&service_id=7"},
                                {"ClientConfig",
                                 {{"ReconnectCount", -1},
                                  {"ReconnectInterval", 120},
                                  {"ReconnectNonce", 30},
                                  {"PingInterval", 1}}}}}}));
    auto lookups = [&road] {
      std::size_t n = 0;
      for (const auto& r : road.api.requests()) n += r.target == "/callback/ws/endpoint";
      return n;
    };
    platform::TaskGroup group;
    group.spawn(road.runtime.start());
    EXPECT_TRUE((co_await road.channel.start("a", road.account())).ok());
    platform::ws::Connection link = co_await platform_end.accept();
    const std::int64_t connected = steady_now_ms();
    // Six pings, each answered with a pong carrying the ClientConfig: the link outlives the silence bound.
    // Each wait here is bounded by a hung run's bound, which still lies below the default 120 s interval.
    for (int i = 0; i < 6; ++i) {
      auto received = co_await platform::with_timeout<platform::ws::Received>(
          testsupport::kLoadedMachineBoundMs, [&link] { return link.read(); });
      EXPECT_TRUE(received.binary);
      auto decoded = decode_feishu_websocket_frame(received.data);
      if (!std::holds_alternative<FeishuWebSocketFrame>(decoded)) {
        ADD_FAILURE() << std::get<std::string>(decoded);
        co_return;
      }
      FeishuWebSocketFrame ping = std::get<FeishuWebSocketFrame>(decoded);
      EXPECT_EQ(ping.method, 0);
      EXPECT_EQ(ping.service, 7);
      EXPECT_EQ(feishu_ws_header(ping, "type"), "ping");
      FeishuWebSocketFrame pong = ping;
      pong.headers = {{"type", "pong"}};
      pong.payload = R"({"PingInterval":1,"ReconnectCount":-1})";
      co_await link.write(true, encode_feishu_websocket_frame(pong));
    }
    // About one a second: six take more than four seconds (not a burst) and far less than the default 120 s.
    EXPECT_GE(steady_now_ms() - connected, 4000);
    EXPECT_EQ(lookups(), 1u);

    // The platform stops answering and reading, the TCP link stays open: the client drops it and dials again.
    platform::ws::Connection again = co_await platform::with_timeout<platform::ws::Connection>(
        testsupport::kLoadedMachineBoundMs, [&] { return platform_end.accept(); });
    EXPECT_EQ(lookups(), 2u);
    bool warned = false;
    for (const auto& line : *road.logger.lines)
      warned = warned || line.starts_with("warn: Feishu websocket of account a sent nothing for");
    EXPECT_TRUE(warned);
    co_await road.channel.stop("a");
    link.abort();
    again.abort();
    co_await road.channel.wait_for_workers();
    group.cancel();
    co_await group.wait();
    co_await road.api.stop();
  }());
}

TEST(FeishuChannelLifecycle, RegistriesMetaAndModes) {
  platform::block_on([]() -> Task<void> {
    FeishuChannel feishu;
    channel::ExtensionRegistry extensions;
    channel::ChannelRegistry channels;
    testsupport::RecordingLogger logger;
    channel::WebSocketClientRuntimeManager runtime;
    feishu.with_extension([&](const std::shared_ptr<channel::ChannelExtension>& ext) {
      extensions.register_with_context(ext, context(logger.funcs(), runtime.controller()));
      channels.register_channel(ext);
      return 0;
    });
    EXPECT_EQ(logger.lines->back(), "info: Feishu channel extension registered");
    auto dock = channels.get_dock("feishu");
    EXPECT_TRUE(dock);
    if (dock) {
      EXPECT_EQ(dock->meta.selection_label, "Feishu/Lark (飞书)");
      EXPECT_EQ(dock->meta.order, 70);
      EXPECT_TRUE(dock->capabilities.block_streaming);
    }
    EXPECT_EQ(extensions.list_extensions().at(0).allowed_methods, (std::vector<std::string>{"POST", "GET"}));

    auto disabled = co_await channels.start(
        "feishu", "x", json::object{{"appId", "a"}, {"appSecret", "s"}, {"enabled", false}});
    EXPECT_EQ(disabled.ok() ? "" : disabled.error().message(), "Channel is not enabled");
    EXPECT_TRUE(
        (co_await channels.start("feishu", "w", json::object{{"appId", "a"}, {"appSecret", "s"}})).ok());
    EXPECT_TRUE(feishu.is_running("w"));
    EXPECT_TRUE(runtime.controller().queue()->empty());  // webhook mode registers no long connection
    // Websocket mode without a connector: one warning, nothing registered.
    EXPECT_TRUE((co_await channels.start(
                     "feishu", "ws",
                     json::object{{"appId", "a"}, {"appSecret", "s"}, {"connectionMode", "websocket"}}))
                    .ok());
    EXPECT_EQ(logger.lines->back(),
              "warn: Feishu websocket account ws is enabled but no websocket connector is available");
    EXPECT_TRUE(runtime.controller().queue()->empty());

    feishu.state().websocket_chunks.put("w:1", {});
    feishu.state().websocket_chunks.put("wx:1", {});
    EXPECT_TRUE((co_await channels.stop("feishu", "w")).ok());
    EXPECT_FALSE(feishu.is_running("w"));
    EXPECT_FALSE(feishu.state().websocket_chunks.find("w:1"));
    EXPECT_TRUE(feishu.state().websocket_chunks.find("wx:1"));
    feishu.on_unregister();
    EXPECT_FALSE(feishu.is_running("ws"));
    EXPECT_FALSE(feishu.state().extension_context);
  }());
}

TEST(FeishuMonitor, ReadyFramesAuthAndEvents) {
  platform::block_on([]() -> Task<void> {
    LongRoad road;
    road.channel.state().monitor_access_token = "gw-token";
    SentFrames out;
    std::function<platform::Task<void>(std::string)> deliver;
    channel::WebSocketConnection c = out.connection();
    c.id = "m1";
    c.on_message_fn = [&deliver](channel::WebSocketConnection::MessageCallback cb) {
      deliver = std::move(cb);
    };
    road.channel.handle_websocket(c);
    EXPECT_EQ(out.sent->at(0),
              R"({"type":"feishu.monitor.ready","channel":"feishu","supports_websocket":true,)"
              R"("accounts":[{"account_id":"a","connection_mode":"websocket","running":false}]})");
    co_await deliver(R"({"type":"ping"})");
    EXPECT_EQ(out.sent->back(), R"({"type":"pong","channel":"feishu"})");
    co_await deliver("not json");
    EXPECT_NE(out.sent->back().find("invalid_json"), std::string::npos);
    co_await deliver("\xFF");
    EXPECT_NE(out.sent->back().find("invalid_utf8"), std::string::npos);
    // Events are refused until the connection presents the access token.
    co_await deliver(platform::json::write(
        json::object{{"type", "feishu.event"}, {"event", message_event("e1", "m1", "hi")}}));
    EXPECT_NE(out.sent->back().find("unauthorized"), std::string::npos);
    co_await deliver(R"({"type":"auth","token":"wrong"})");
    EXPECT_NE(out.sent->back().find("unauthorized"), std::string::npos);
    co_await deliver(R"({"type":"auth","token":"gw-token"})");
    co_await deliver(R"({"type":"Ping"})");
    EXPECT_EQ(
        out.sent->back(),
        R"({"type":"feishu.monitor.error","error":{"code":"event_rejected","message":"Missing Feishu event_type","status_code":400}})");
    co_await road.channel.start("a", road.account());
    EXPECT_NE(out.sent->back().find(R"("type":"feishu.monitor.status")"), std::string::npos);
    co_await road.channel.wait_for_workers();
    co_await road.api.stop();
  }());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
