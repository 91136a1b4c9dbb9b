/*
 * Pins down the visible behaviour of the channel layer: exact JSON and error texts of the records,
 * dock settings per platform, webhook routing and account bookkeeping. The record tests compare
 * plain values. The routing and account tests run a coroutine under block_on with their own
 * registry and a FakeExtension, whose counters and scripted start error show what the registry
 * passed on to it. Inside those coroutines the checks are EXPECT and ADD_FAILURE, since a fatal
 * ASSERT expands to a plain return, which a coroutine may not contain.
 */
#include "channel/channel.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "channel/extension.hpp"
#include "channel/registry.hpp"
#include "platform/json/value.hpp"

namespace {

namespace json = boost::json;
using namespace channel;
using platform::Task;

// Runs fn and hands back the decoder's message so that it can be compared as text. Only
// DecodeError is caught; another exception type leaves the helper and fails the test by itself.
std::string decode_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const platform::json::DecodeError& e) {
    return e.message();
  }
  // A marker rather than an empty string, so a decode that wrongly succeeds shows up clearly in
  // the failed comparison.
  return "<no error>";
}

TEST(ChannelRecords, MessageAndEventJsonRoundTrip) {
  Message m{.id = "m1",
            .channel = "feishu",
            .sender_id = "u1",
            .chat_id = "c1",
            .text = "hi",
            .message_type = "text",
            .timestamp = narrow_time_ms(1734567890123),
            .thread_id = "t1",
            .reply_to_id = std::nullopt,
            .attachments = {Attachment{"k", "image/*", "feishu://image/k", std::nullopt, 12}}};
  // The millisecond time keeps only its low 32 bits, read as signed: 1734567890123 mod 4294967296
  // is 3696069835, and minus 4294967296 that gives -598897461.
  EXPECT_EQ(m.timestamp, -598897461);
  json::value v = m.to_json();
  // The comparison is on the written text, so the order of the members counts too. The unset
  // reply_to_id and the attachment's unset fourth field are left out instead of being written as
  // null.
  EXPECT_EQ(
      platform::json::write(v),
      R"({"id":"m1","channel":"feishu","sender_id":"u1","chat_id":"c1","text":"hi","message_type":"text",)"
      R"("timestamp":-598897461,"thread_id":"t1","attachments":[{"id":"k","mime_type":"image/*",)"
      R"("url":"feishu://image/k","size":12}]})");
  EXPECT_EQ(Message::from_json(v), m);

  // A reply stays in the thread of the message it answers and points back to it through
  // reply_to_id, here "m1", but does not inherit its attachments.
  Message reply = m.reply("r1", "acct", "answer", 1734567890123);
  EXPECT_EQ(reply.thread_id, "t1");
  EXPECT_EQ(reply.reply_to_id, "m1");
  EXPECT_EQ(reply.message_type, "text");
  EXPECT_TRUE(reply.attachments.empty());

  ChannelEvent e{"feishu", "a", "cancel", json::object{{"chat_id", "c1"}}, 5};
  EXPECT_EQ(ChannelEvent::from_json(e.to_json()), e);
  SendResult r{"weixin", "wx:u", 0, "sent"};
  // A timestamp of 0 is a value like any other and is still written, unlike an unset optional.
  EXPECT_EQ(platform::json::write(r.to_json()),
            R"({"channel":"weixin","message_id":"wx:u","timestamp":0,"status":"sent"})");
  EXPECT_EQ(SendResult::from_json(r.to_json()), r);
}

TEST(ChannelRecords, ErrorDisplayAndDebugForms) {
  // One error with its three renderings: display for people, debug with the case name and fields,
  // and the tagged JSON. The rows with and without a delay show that a missing one adds no suffix
  // to display, is None in debug and has no member in the JSON. Quotes in a message are escaped in
  // debug and JSON but stay bare in display.
  struct Case {
    ChannelError error;
    std::string display, debug, json;
  } cases[] = {
      {ChannelError::rate_limited("slow down", 1500), "slow down (retry after 1500ms)",
       R"(RateLimited { message: "slow down", retry_after_ms: Some(1500) })",
       R"({"RateLimited":{"message":"slow down","retry_after_ms":1500}})"},
      {ChannelError::rate_limited("slow", std::nullopt), "slow",
       R"(RateLimited { message: "slow", retry_after_ms: None })", R"({"RateLimited":{"message":"slow"}})"},
      {ChannelError::send_message_failed("say \"no\""), "say \"no\"",
       R"(SendMessageFailed { message: "say \"no\"" })", R"({"SendMessageFailed":{"message":"say \"no\""}})"},
      {ChannelError::not_configured("x"), "x", R"(NotConfigured { message: "x" })",
       R"({"NotConfigured":{"message":"x"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(platform::json::write(c.error.to_json()), c.json);
  }
}

TEST(ChannelRecords, ConfigAndDockDecoding) {
  EXPECT_EQ(platform::json::write(default_config().to_json()),
            R"({"enabled":false,"accounts":{},"global_settings":{}})");
  // The default configuration has to survive its own encoding, empty accounts and settings
  // included.
  EXPECT_EQ(ChannelConfig::from_json(default_config().to_json()), default_config());

  // type selects the decoder in the loop below, input is the JSON text and error the exact message
  // expected. A decode stops at its first problem, so one message comes back even where several
  // things are wrong: {"enabled":"yes"} also lacks accounts, yet the complaint is about the
  // boolean. The first caps row lacks polls as well as unsend and the dock row lacks id as well as
  // meta, so these rows also fix which field is named.
  struct Case {
    std::string type, input, error;
  } cases[] = {
      {"config", R"({"accounts":{},"global_settings":{}})", "Missing field enabled"},
      {"config", R"({"enabled":true,"global_settings":{}})", "Missing field accounts"},
      {"config", R"({})", "Missing field enabled"},
      {"config", R"({"enabled":"yes"})", "Bool::from_json: expected boolean"},
      {"config", R"([])", "Expected object to deserialize ChannelConfig"},
      {"config", R"({"enabled":true,"accounts":[],"global_settings":1})", "Map::from_json: expected object"},
      {"meta",
       R"({"id":"x","label":"x","selection_label":"x","docs_path":"/","blurb":"b","aliases":[],"docs_label":null})",
       "String::from_json: expected string"},
      {"caps",
       R"({"chat_types":[],"reactions":false,"edit":false,"reply":false,"effects":false,"group_management":false,)"
       R"("threads":false,"media":false,"native_commands":false,"block_streaming":false})",
       "Missing field unsend"},
      {"caps",
       R"({"polls":false,"reactions":false,"edit":false,"unsend":false,"reply":false,"effects":false,)"
       R"("group_management":false,"threads":false,"media":false,"native_commands":false})",
       "Missing field chat_types"},
      {"dock",
       R"({"capabilities":{"chat_types":[],"polls":false,"reactions":false,"edit":false,"unsend":false,)"
       R"("reply":false,"effects":false,"group_management":false,"threads":false,"media":false,)"
       R"("native_commands":false,"block_streaming":false},"is_configured":true,"is_running":true,)"
       R"("account_ids":[]})",
       "Missing field meta"},
      {"chat", R"([])", "Missing tag in array[0] when derserializing ChatType"},
      {"chat", R"([1])", "Expected string tag at array[0] when derserializing ChatType"},
      {"chat", R"(3)", "Expected string or array for tag in enum when derserializing ChatType"},
      {"chat", R"("thread")", "Unknown enum constructor thread when deserializing ChatType"},
  };
  for (const auto& c : cases) {
    // Parsed outside decode_error, so a typing mistake in a table row surfaces as a parse failure
    // and not as a wrong decode message.
    json::value v = platform::json::parse(c.input);
    // A row whose type matches none of the names decodes nothing and yields "<no error>", which no
    // row expects, so it cannot pass unnoticed.
    std::string got = decode_error([&] {
      if (c.type == "config") ChannelConfig::from_json(v);
      if (c.type == "meta") ChannelMeta::from_json(v);
      if (c.type == "caps") ChannelCapabilities::from_json(v);
      if (c.type == "dock") ChannelDock::from_json(v);
      if (c.type == "chat") chat_type_from_json(v);
    });
    EXPECT_EQ(got, c.error) << c.input;
  }
  // global_settings may be left out.
  EXPECT_EQ(
      ChannelConfig::from_json(platform::json::parse(R"({"enabled":true,"accounts":{}})")).global_settings,
      json::object());
  // A case without a payload is accepted both as a bare string and as a one-element array. The
  // name is case-sensitive: "Thread" decodes here, while "thread" is an unknown constructor in the
  // table above.
  EXPECT_EQ(chat_type_from_json(json::value("Thread")), ChatType::Thread);
  EXPECT_EQ(chat_type_from_json(platform::json::parse(R"(["Thread"])")), ChatType::Thread);

  // A dock with its optional parts unset. They must be absent from the JSON and not null, because
  // the decoder rejects a null docs_label, as the meta row above shows; a null written here would
  // break the round trip at the end.
  ChannelDock dock{
      .id = "x",
      .meta = ChannelMeta{"x", "X", "X", "/x", std::nullopt, "b", std::nullopt, {"y"}},
      .capabilities = ChannelCapabilities{.chat_types = {ChatType::Direct, ChatType::Group}, .reply = true},
      .is_configured = false,
      .is_running = false,
      .account_ids = {},
      .outbound = std::nullopt,
      .streaming = std::nullopt};
  json::value dv = dock.to_json();
  EXPECT_FALSE(dv.as_object().contains("outbound"));
  EXPECT_FALSE(dv.as_object().contains("streaming"));
  EXPECT_FALSE(dv.at("meta").as_object().contains("docs_label"));
  EXPECT_EQ(ChannelDock::from_json(dv), dock);
}

TEST(ChannelRecords, DockDeclarationsPerPlatform) {
  auto feishu = ChannelDockConfig::default_for_channel("feishu");
  // Fatal on purpose: the next check dereferences mention, which would be undefined if it were
  // empty.
  ASSERT_TRUE(feishu.mention);
  // The lazy .*? ends the match at the first closing tag, so two mentions in one text are matched
  // separately instead of as one long span.
  EXPECT_EQ(feishu.mention->patterns, std::vector<std::string>{R"(<at user_id="\d+">.*?</at>)"});
  EXPECT_TRUE(feishu.threading->enabled);
  EXPECT_EQ(ChannelDockConfig::default_for_channel("discord").outbound->text_chunk_limit, 2000);
  auto slack = ChannelDockConfig::default_for_channel("slack");
  EXPECT_EQ(slack.streaming->throttle_ms, 1500);
  EXPECT_EQ(slack.security->dm_policy, "allow_from");
  // These two have the other adapters but no mention settings. Having a threading section does not
  // mean threads are on: for weixin it is present with enabled set to false.
  for (std::string id : {"telegram", "weixin"}) {
    auto c = ChannelDockConfig::default_for_channel(id);
    EXPECT_FALSE(c.mention) << id;
    EXPECT_TRUE(c.outbound && c.threading && c.streaming && c.security) << id;
  }
  EXPECT_FALSE(ChannelDockConfig::default_for_channel("weixin").threading->enabled);
  // Ids are matched exactly. "Feishu" with a capital, an empty id and an unlisted name all get the
  // plain default configuration and no error.
  for (std::string id : {"Feishu", "", "lark"})
    EXPECT_EQ(ChannelDockConfig::default_for_channel(id), ChannelDockConfig{});
  // The adapter's defaults hold without any platform: chunks of 100 with a delay of 50 ms and no
  // throttle.
  StreamingAdapter s;
  EXPECT_EQ(s.chunk_size, 100);
  EXPECT_EQ(s.chunk_delay_ms, 50);
  EXPECT_FALSE(s.throttle_ms);
}

// A channel extension whose operations are scripted and counted.
class FakeExtension : public ChannelExtension {
 public:
  FakeExtension(std::string id, std::string path) : id_(std::move(id)), path_(std::move(path)) {}
  // Goes up once per on_register call, which tells a refused registration (still 0) from an
  // accepted or repeated one.
  int registered = 0;
  // Counts stop calls that reached the extension, whatever account they named.
  int stops = 0;
  // While set, each start fails with this error; a test resets it to let starts succeed again.
  std::optional<ChannelError> start_error;
  // Methods of the webhook requests that arrived, in order of arrival.
  std::vector<std::string> methods_seen;

  std::string webhook_path() const override { return path_; }
  Task<ExtensionResponse> handle_webhook(ExtensionRequest request) override {
    methods_seen.push_back(request.method);
    // Answering with the id and the path lets a test see which extension a request was routed to.
    co_return ExtensionResponse::text(id_ + ":" + request.path);
  }
  bool supports_websocket() const override { return false; }
  void handle_websocket(WebSocketConnection) override {}
  std::vector<std::string> allowed_methods() const override { return {"POST"}; }
  ChannelDockConfig dock_config() const override { return ChannelDockConfig::default_for_channel(id_); }
  void on_register(ExtensionContext) override { ++registered; }
  void on_unregister() override {}
  std::string id() const override { return id_; }
  ChannelMeta meta() const override {
    return ChannelMeta{id_, id_, id_, "/", std::nullopt, "", std::nullopt, {}};
  }
  ChannelCapabilities capabilities() const override { return {}; }
  void configure(ChannelConfig) override {}
  Task<Result<void>> start(std::string, json::value) override {
    // The error converts implicitly into a failed Result, so it is returned as a value and not
    // thrown.
    if (start_error) co_return *start_error;
    co_return Result<void>();
  }
  Task<Result<void>> stop(std::string) override {
    ++stops;
    co_return Result<void>();
  }
  Task<Result<SendResult>> send(std::string, Message m, std::optional<std::string>) override {
    co_return SendResult{id_, m.id, 0, "sent"};
  }
  Task<void> handle_event(ChannelEvent) override { co_return; }
  bool is_running(const std::string&) const override { return false; }

 private:
  std::string id_, path_;
};

TEST(ExtensionRegistry, RoutesByPathAndRefusesTakenPaths) {
  platform::block_on([]() -> Task<void> {
    // Follows one path through a first registration, a refused one by another channel and a
    // repeated one by its owner, then sends requests along it.
    ExtensionRegistry registry;
    auto feishu = std::make_shared<FakeExtension>("feishu", "/webhook/feishu");
    registry.register_with_context(feishu, {});
    auto intruder = std::make_shared<FakeExtension>("weixin", "/webhook/feishu");
    try {
      registry.register_with_context(intruder, {});
      // Reached only if nothing was thrown; without it a missing refusal would pass silently.
      ADD_FAILURE() << "a taken path was registered";
    } catch (const ExtensionError& e) {
      EXPECT_EQ(e.text(), "Webhook path '/webhook/feishu' is already registered by channel 'feishu'");
    }
    // The refusal must come before any change: the intruder's on_register has not run and its id
    // cannot be looked up.
    EXPECT_EQ(intruder->registered, 0);
    EXPECT_FALSE(registry.get("weixin"));
    // The owner of a path may register again. It is notified a second time, hence the count of 2,
    // but the listing below still holds one entry.
    registry.register_with_context(feishu, {});
    EXPECT_EQ(feishu->registered, 2);

    // The method list is informative: a GET still reaches an extension that lists only POST.
    ExtensionRequest get{.method = "GET", .path = "/webhook/feishu", .headers = {}, .body = "", .query = {}};
    ExtensionResponse answer = co_await registry.handle_webhook("/webhook/feishu", get);
    EXPECT_EQ(answer.body, "feishu:/webhook/feishu");
    EXPECT_EQ(feishu->methods_seen, std::vector<std::string>{"GET"});
    try {
      co_await registry.handle_webhook("/webhook/none", get);
      ADD_FAILURE() << "an unknown path was routed";
    } catch (const ExtensionError& e) {
      EXPECT_EQ(e.text(), "No extension registered for path: /webhook/none");
    }
    auto listing = registry.list_extensions();
    EXPECT_EQ(listing.size(), 1u);
    // Size was checked with a non-fatal EXPECT, so the coroutine has to leave by itself before
    // listing[0] is read from an empty vector.
    if (listing.empty()) co_return;
    EXPECT_EQ(listing[0].channel_id, "feishu");
    EXPECT_EQ(listing[0].allowed_methods, std::vector<std::string>{"POST"});
  }());
}

TEST(ExtensionRegistry, RequestAndResponseHelpers) {
  ExtensionRequest r{.method = "POST", .path = "/", .headers = {}, .body = "", .query = {{"a", "1"}}};
  EXPECT_EQ(r.query_param("a"), "1");
  EXPECT_FALSE(r.query_param("b"));
  // Gives the body to a request and returns the text of the failure, or "<parsed>" when json()
  // succeeds.
  auto json_error = [](std::string body) {
    ExtensionRequest req{.method = "POST", .path = "/", .headers = {}, .body = std::move(body), .query = {}};
    try {
      req.json();
    } catch (const ExtensionError& e) {
      return e.text();
    }
    // Wrapped in std::string because the return type is deduced, and both return statements must
    // agree on it.
    return std::string("<parsed>");
  };
  // An empty body is valid UTF-8, so it gets past the encoding check and fails as JSON. The bytes
  // FF FE fail the encoding check first and therefore get the other message.
  EXPECT_EQ(json_error(""), "Invalid JSON in request body");
  EXPECT_EQ(json_error("\xFF\xFE"), "Invalid UTF-8 in request body");
  EXPECT_EQ(json_error("{\"a\":1}"), "<parsed>");

  ExtensionResponse ok = ExtensionResponse::ok();
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.headers.empty());
  EXPECT_EQ(ok.body, "OK");
  ExtensionResponse text = ExtensionResponse::text("success");
  EXPECT_EQ(text.headers, (FieldMap{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(text.body.size(), 7u);
  // Changing one response must not leak into the next: the extra header is added here, and a newly
  // made response still has just its Content-Type.
  text.headers.emplace_back("X", "y");
  EXPECT_EQ(ExtensionResponse::text("success").headers.size(), 1u);
  EXPECT_EQ(ExtensionResponse::bad_request("no").status, 400);
  EXPECT_EQ(gateway_base_url(18123), "http://127.0.0.1:18123");
  // A label of nothing but spaces counts as missing and is replaced by the client id.
  EXPECT_EQ(WebSocketClientSpec::create("c1", "   ", 2000).label, "c1");
  EXPECT_EQ(WebSocketClientSpec::create("c1", "Feishu", 2000).label, "Feishu");
}

TEST(ChannelRegistry, ConfiguresStartsAndStopsAccounts) {
  platform::block_on([]() -> Task<void> {
    ChannelRegistry registry;
    auto ext = std::make_shared<FakeExtension>("feishu", "/webhook/feishu");
    registry.register_channel(ext);
    // A copy taken at this moment. It does not follow later changes, so the checks further down
    // fetch the dock again.
    ChannelDock fresh = *registry.get_dock("feishu");
    EXPECT_FALSE(fresh.is_configured);
    EXPECT_FALSE(fresh.is_running);
    EXPECT_FALSE(fresh.to_json().as_object().contains("outbound"));

    ChannelConfig enabled = default_config();
    enabled.enabled = true;
    EXPECT_TRUE(registry.configure("feishu", enabled).ok());
    EXPECT_TRUE(registry.get_dock("feishu")->is_configured);

    EXPECT_TRUE((co_await registry.start("feishu", "a", json::object())).ok());
    // Starting a running account again succeeds but must not list it twice.
    EXPECT_TRUE((co_await registry.start("feishu", "a", json::object())).ok());
    EXPECT_EQ(registry.get_dock("feishu")->account_ids, std::vector<std::string>{"a"});
    // From here on starts fail. The error has to come back unchanged, and "b" must not join the
    // account list.
    ext->start_error = ChannelError::send_message_failed("nope");
    Result<void> failed = co_await registry.start("feishu", "b", json::object());
    EXPECT_FALSE(failed.ok());
    // error() may be read only on a failed result, since on success it would dereference an empty
    // optional.
    if (!failed.ok()) EXPECT_EQ(failed.error(), ChannelError::send_message_failed("nope"));
    EXPECT_EQ(registry.get_dock("feishu")->account_ids, std::vector<std::string>{"a"});

    // Stopping an account that was never started is still passed on to the channel, as the counter
    // shows, and succeeds.
    EXPECT_TRUE((co_await registry.stop("feishu", "never")).ok());
    EXPECT_EQ(ext->stops, 1);
    EXPECT_TRUE((co_await registry.stop("feishu", "a")).ok());
    EXPECT_FALSE(registry.get_dock("feishu")->is_running);

    // For an unregistered id the three operations report the same error as a value; nothing is
    // thrown. The results are kept in variables so that the loop can go over them by pointer.
    Result<void> unknown_configure = registry.configure("slack", enabled);
    Result<void> unknown_start = co_await registry.start("slack", "a", json::object());
    Result<void> unknown_stop = co_await registry.stop("slack", "a");
    for (const Result<void>* r : {&unknown_configure, &unknown_start, &unknown_stop}) {
      EXPECT_FALSE(r->ok());
      if (!r->ok()) EXPECT_EQ(r->error(), ChannelError::unknown("Channel not found: slack"));
    }
    EXPECT_FALSE(registry.get("slack"));
    EXPECT_FALSE(registry.get_dock("slack"));

    // Registering the id again resets its configuration and accounts.
    ext->start_error.reset();
    // Starts "c" so that there is an account for the second registration to clear.
    EXPECT_TRUE((co_await registry.start("feishu", "c", json::object())).ok());
    registry.register_channel(ext);
    EXPECT_FALSE(registry.get_dock("feishu")->is_configured);
    EXPECT_TRUE(registry.get_dock("feishu")->account_ids.empty());
    // The second registration replaced the entry instead of adding one.
    EXPECT_EQ(registry.list_channels().size(), 1u);
  }());
}

}  // namespace
