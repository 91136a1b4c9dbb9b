/*
 * Exercises the Feishu channel against a fake open platform: rendering and stop words as plain
 * function calls, the rest through a `Road`, which wires a channel, a recording handler and the
 * fake HTTP server together. An incoming event goes from a builder such as `message_event` through
 * `Road::post` into the webhook handler, and its effects are read back from the handler's records
 * and the server's captured requests. Messages are handled by workers after the webhook has
 * answered, so a test waits on the handler or the workers before it checks results. The server is
 * stopped last, because workers may still be sending replies to it.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "channels/feishu/channel.hpp"
#include "channels/feishu/render.hpp"
#include "channels/test_harness.hpp"
#include "platform/json/value.hpp"
#include "support/channel_support.hpp"

// Lambda coroutines here are awaited in the statement that calls them (see docs/conventions.md, "Coroutine
// lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
namespace {

namespace json = boost::json;
using namespace channels::feishu;
using namespace channels::harness;
using channel::ExtensionResponse;

// Writes without whitespace, and Boost.JSON objects keep insertion order, so the expected strings
// below fix the order of keys as well as their values.
std::string json_text(const json::value& v) { return platform::json::write(v); }

// Each row gives a message type and its raw content. Content that does not parse must still
// produce something readable: a text falls back to the raw string, the other types to a bracketed
// placeholder.
TEST(FeishuRender, ContentByType) {
  auto text = [](std::string t) { return json_text(json::object{{"text", t}}); };
  // Two paragraphs under a locale key. The outer array holds lines and the inner ones hold the
  // pieces of a line, so "Hello " and the mention join as "Hello @Ann" while the image starts a
  // new line.
  std::string post = json_text(json::object{
      {"zh_cn",
       json::object{
           {"title", "T"},
           {"content", json::array{json::array{json::object{{"tag", "text"}, {"text", "Hello "}},
                                               json::object{{"tag", "at"}, {"user_name", "Ann"}}},
                                   json::array{json::object{{"tag", "img"}, {"image_key", "k1"}}}}}}}});
  // The header title turns up twice in the rendered card, as the `title` attribute and as the
  // first line of the body, with the element text "done" below it.
  std::string card = json_text(
      json::object{{"header", json::object{{"title", json::object{{"content", "Build"}}}}},
                   {"elements", json::array{json::object{{"text", json::object{{"content", "done"}}}}}}});
  struct Case {
    std::string type, content;
    // Empty when the type has no rendering at all, as for "location". That differs from a known
    // type with unusable content, which still yields a placeholder.
    std::optional<std::string> rendered;
  } cases[] = {
      {"text", text("@_user_1 hello\nworld"), "hello world"},
      {"text", text("@_user_1"), "@_user_1"},
      {"text", text("a\nb\nc"), "a b\nc"},
      {"text", "not json", "not json"},
      {"text", R"({"x":1})", R"({"x":1})"},
      {"post", post, "**T**\n\nHello @Ann\n![image](k1)"},
      {"post", R"({"ja_jp":{"content":[[{"tag":"text","text":"x"}]]}})", "x"},
      {"post", R"({"title":" ","content":[]})", "[rich text message]"},
      {"post",
       R"({"content":[[{"tag":"at","user_id":"all"}],[{"tag":"hr"}],[{"tag":"code_block","text":"c"}]]})",
       "@all\n---\n```\nc\n```"},
      {"interactive", card, "<card title=\"Build\">\nBuild\ndone\n</card>"},
      {"interactive", "{", "<card>\n[interactive card]\n</card>"},
      {"interactive", "{}", "<card>\n</card>"},
      {"image", R"({"image_key":"  "})", "[image]"},
      {"image", R"({"image_key":"k"})", "![image](k)"},
      {"file", R"({"file_key":"f"})", "[file] f"},
      {"media", R"({"file_key":"f","file_name":"clip.mp4"})", "[file] clip.mp4 (f)"},
      {"audio", R"({"file_key":""})", "[audio] "},
      {"video", "x", "[video]"},
      {"share_chat", R"({"chat_name":"Team"})", "[shared chat] Team"},
      {"share_user", "[]", "[shared user]"},
      {"sticker", "anything", "[sticker]"},
      {"location", "{}", std::nullopt},
  };
  // The function takes content first and type second, the reverse of the table's columns. Both are
  // strings, so swapping them would still compile.
  for (const auto& c : cases)
    EXPECT_EQ(parse_feishu_message_content(c.content, c.type), c.rendered) << c.type << " " << c.content;
}

// A phrase has to match as a whole: "please stop now" and "don't stop" contain the word but do not
// count. Case, outer spaces and a single closing mark are ignored, while "stop!!" already fails.
// Each row that is a forced stop is also a plain one.
TEST(FeishuRender, StopWords) {
  struct Case {
    std::string text;
    bool abort, force;
  } cases[] = {
      {"Stop", true, false},       {" STOP ", true, false},      {"stop!", true, false},
      {"stop?", true, false},      {"stop!!", false, false},     {"Please, stop.", true, false},
      {"/STOP", true, false},      {"/Force-Stop", true, true},  {"force  stop", true, true},
      {"forcestop", false, false}, {"don't stop", false, false}, {"停止", true, false},
      {"停止!", true, false},      {"强制停止", true, true},     {"please stop now", false, false},
      {"esc", true, false},        {"   ", false, false},        {"kill run", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_abort_text(c.text), c.abort) << c.text;
    EXPECT_EQ(is_force_abort_text(c.text), c.force) << c.text;
  }
  // The apostrophe is dropped and not turned into a space, so the word stays in one piece.
  EXPECT_EQ(normalize_abort_text("don't"), "dont");
}

// A channel with account "a" (app cli_a, verify token vt) started against the fake open platform.
// A recording handler whose answers wait while `held` is set, until the test lets them go: a test holds a
// message's handling for as long as it needs instead of giving it a delay.
class HeldHandler : public testsupport::RecordingHandler {
 public:
  bool held = false;
  // Clears the flag before waking the waiters. Each one tests `held` again in its loop, so the
  // other order could send it back to sleep with nobody left to wake it.
  void release() {
    held = false;
    changed.notify_all();
  }
  // Runs in three stages: record the message, wait while held, then fail or reply. A test can
  // therefore see that handling has begun while no reply exists yet.
  platform::Task<channel::Message> handle_message(std::string channel_id, std::string account_id,
                                                  channel::Message message) override {
    messages.push_back({channel_id, account_id, message});
    changed.notify_all();
    while (held) co_await changed.wait();
    // Thrown only after the hold, so a failing message is still in `messages` but is not counted
    // in `replies_done`.
    if (!fail_with.empty()) throw platform::Failure(fail_with);
    ++replies_done;
    changed.notify_all();
    co_return message.reply("reply-" + message.id, account_id, "echo: " + message.text, 0);
  }
  // Leaves the recording to the base class and then signals `changed`, which the stop test relies
  // on when it loops until `events` is no longer empty.
  platform::Task<void> handle_event(std::string channel_id, std::string account_id,
                                    channel::ChannelEvent event) override {
    co_await RecordingHandler::handle_event(std::move(channel_id), std::move(account_id), std::move(event));
    changed.notify_all();
  }
};

// Everything a test needs for one channel. Members are built in this order and destroyed in
// reverse: `api` comes first because the constructor needs its URL for the account, and the
// channel is gone before the server it talks to.
struct Road {
  FakeHttpServer api;
  FeishuChannel channel;
  std::shared_ptr<HeldHandler> handler = std::make_shared<HeldHandler>();
  testsupport::RecordingLogger logger;

  // Sets up replies for the whole platform so that a test only has to script the calls it cares
  // about: the token endpoint hands out "t-1", which later shows up as "Bearer t-1".
  Road() {
    api.set_default_for("/open-apis/auth/v3/tenant_access_token/internal",
                        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-1"}}));
    // Answers paths that have no reply of their own. A send or reply then succeeds with message id
    // "om_sent".
    api.set_default(
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", {{"message_id", "om_sent"}}}}));
    add_account("a", "cli_a", "vt");
    channel.set_message_handler(handler);
    channel.state().extension_context = context(logger.funcs());
  }
  // Stores the configuration and, for a running account, also its client and running flag. A
  // second account, such as "b" with app cli_b, shares the same fake server and is told apart by
  // app id and token.
  void add_account(const std::string& id, const std::string& app_id, const std::string& token,
                   bool running = true) {
    // `domain` points at the fake server, which is what keeps the client's requests local.
    FeishuAccountConfig config = get_feishu_config(
        json::object{{"appId", app_id}, {"appSecret", "sec"}, {"domain", api.url()}, {"verifyToken", token}});
    channel.state().accounts.put(id, config);
    if (running) {
      channel.state().clients.put(id, FeishuClient(config));
      channel.state().running.put(id, true);
    }
  }
  // Requests to `path` (without query) so far.
  std::vector<testsupport::CapturedRequest> to(const std::string& path) const {
    std::vector<testsupport::CapturedRequest> out;
    // Without a '?', `find` returns npos and `substr` keeps the whole target. The comparison is
    // for equality, so asking for `/open-apis/im/v1/messages` counts plain sends with a query but
    // not `/open-apis/im/v1/messages/om_u/reply`.
    for (const auto& r : api.requests())
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }
  // Calls the webhook handler directly, with no HTTP in between. The body is taken by value so
  // that it lives in the coroutine's own frame.
  Task<ExtensionResponse> post(json::value body) {
    channel::ExtensionRequest request{
        .method = "POST", .path = "/webhook/feishu", .headers = {}, .body = json_text(body), .query = {}};
    co_return co_await channel.handle_webhook(std::move(request));
  }
};

// Builds a text message event for app cli_a; tests for another app or message type overwrite those
// fields afterwards. The content is a JSON text inside a JSON string, so it is serialized
// separately from the event around it.
json::object message_event(const std::string& event_id, const std::string& message_id,
                           const std::string& text, const std::string& chat = "oc_1",
                           std::string token = "vt", std::int64_t create_ms = 0) {
  json::object message{{"message_id", message_id},
                       {"chat_id", chat},
                       {"message_type", "text"},
                       {"content", json_text(json::object{{"text", text}})}};
  // Zero means no `create_time` at all. Such events are accepted even in the staleness test, where
  // the clock is set.
  if (create_ms) message["create_time"] = std::to_string(create_ms);
  return json::object{
      {"header",
       {{"event_type", "im.message.receive_v1"},
        {"event_id", event_id},
        {"app_id", "cli_a"},
        {"token", token}}},
      {"event", {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}}, {"message", message}}}};
}

TEST(FeishuEvents, AccountsTokensAndDuplicates) {
  platform::block_on([]() -> Task<void> {
    Road road;
    road.add_account("b", "cli_b", "vt-b");
    FeishuChannel& ch = road.channel;
    // Accounts are found by app id, and an unknown app gives no account. An event that names no
    // app falls back to an account instead, here "a" although "b" is configured too.
    EXPECT_EQ(ch.resolve_account_id_for_event(std::string("cli_b")), "b");
    EXPECT_FALSE(ch.resolve_account_id_for_event(std::string("cli_c")));
    EXPECT_EQ(ch.resolve_account_id_for_event(std::nullopt), "a");

    // Top-level token first (URL verification), else the header's.
    struct TokenCase {
      // A top-level token that is a string decides alone, so "no" fails although the header holds
      // the right one. A top-level 5 is not a string and is passed over in favour of the header.
      // The comparison is case-sensitive.
      std::string body;
      bool ok;
    } tokens[] = {
        {R"({"token":"vt"})", true},
        {R"({"token":5,"header":{"token":"vt"}})", true},
        {R"({"token":"no","header":{"token":"vt"}})", false},
        {R"({"header":{}})", false},
        {R"({"token":"VT"})", false},
    };
    for (const auto& t : tokens)
      EXPECT_EQ(ch.verify_request_token("a", platform::json::parse(t.body)), t.ok) << t.body;
    EXPECT_TRUE(ch.verify_request_token("unconfigured", json::object()));

    // The ids remembered are bounded, oldest out first. Adding e0 to e256 pushes e0 out, so it
    // counts as new below. Recording it again pushes out e1, which leaves e2 as the oldest one
    // still known. These results together fit a bound of exactly 256.
    for (int i = 0; i < 257; ++i) EXPECT_FALSE(ch.is_duplicate_event("e" + std::to_string(i)));
    EXPECT_FALSE(ch.is_duplicate_event("e0"));
    EXPECT_TRUE(ch.is_duplicate_event("e2"));
    // An event without an id cannot be matched with an earlier one, so it is treated as new.
    EXPECT_FALSE(ch.is_duplicate_event(std::nullopt));

    // A forged event (wrong token) is refused and not recorded: the real one still gets through.
    auto forged = co_await road.post(message_event("ev1", "om_1", "hi", "oc_1", "wrong"));
    EXPECT_EQ(forged.status, 400);
    EXPECT_EQ(forged.body, "Feishu verify_token mismatch");
    auto real = co_await road.post(message_event("ev1", "om_1", "hi"));
    EXPECT_EQ(real.status, 200);
    // The 200 only says that the message was accepted; its handling may start later, so the test
    // waits for it to reach the handler.
    co_await road.handler->wait_for(1);
    // An account without a verify token accepts no webhook events at all.
    road.add_account("c", "cli_c", "");
    json::object open = message_event("ev2", "om_2", "hi");
    open["header"].as_object()["app_id"] = "cli_c";
    auto refused = co_await road.post(open);
    EXPECT_EQ(refused.body, "Feishu verify_token not configured");
    json::object unknown = message_event("ev3", "om_3", "hi");
    unknown["header"].as_object()["app_id"] = "cli_zz";
    EXPECT_EQ((co_await road.post(unknown)).body, "No matching Feishu account configured for event");
    // The accepted message is answered with an echo sent to the fake server, so the workers have
    // to finish before the server stops.
    co_await ch.wait_for_workers();
    co_await road.api.stop();
  }());
}

TEST(FeishuEvents, WebhookAnswersAndDispatch) {
  platform::block_on([]() -> Task<void> {
    Road road;
    // Unlike `Road::post`, this lets a case choose the method and send a body that is not JSON.
    auto call = [&road](std::string method, std::string body) -> Task<ExtensionResponse> {
      channel::ExtensionRequest r{
          .method = method, .path = "/webhook/feishu", .headers = {}, .body = body, .query = {}};
      co_return co_await road.channel.handle_webhook(std::move(r));
    };
    // The rows also fix the order of the checks. The body is parsed before the method is looked
    // at, so an empty GET is "Invalid JSON" and a PUT needs a valid body to be refused as a PUT. A
    // verification request without a challenge is not treated as one and fails for its missing
    // event type.
    struct Case {
      std::string method, body;
      int status;
      std::string answer;
    } cases[] = {
        {"GET", "", 400, "Invalid JSON"},
        {"GET", "{}", 200, "OK"},
        {"PUT", "{}", 400, "Method not allowed: PUT"},
        {"POST", R"({"type":"url_verification","challenge":"abc","token":"vt"})", 200,
         R"({"challenge":"abc"})"},
        {"POST", R"({"type":"url_verification","challenge":"abc","token":"x"})", 400,
         "Feishu verify_token mismatch"},
        {"POST", R"({"type":"url_verification","token":"vt"})", 400, "Missing event_type in request"},
        {"POST", R"({"header":{"event_type":"im.chat.updated_v1"}})", 200, "OK"},
        {"POST", R"({"header":{}})", 400, "Missing event_type in request"},
    };
    for (const auto& c : cases) {
      ExtensionResponse r = co_await call(c.method, c.body);
      EXPECT_EQ(r.status, c.status) << c.body;
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // A frame of an unhandled type gets its type back in the answer, whereas the webhook above
    // replies with a plain "OK".
    auto frame = co_await road.channel.dispatch_feishu_event_frame(
        platform::json::parse(R"({"header":{"event_type":"x.y"}})"));
    EXPECT_EQ(frame.body, "Unsupported Feishu event: x.y");
    // An array has no header to read; it is reported as a missing type instead of throwing.
    auto no_type = co_await road.channel.dispatch_feishu_event_frame(json::array());
    EXPECT_EQ(no_type.body, "Missing Feishu event_type");
    // Frames come over the app's own connection: no verify token needed.
    auto framed =
        co_await road.channel.dispatch_feishu_event_frame(message_event("evf", "om_f", "hi", "oc_1", ""));
    EXPECT_EQ(framed.status, 200);
    co_await road.handler->wait_for(1);
    co_await road.channel.wait_for_workers();
    co_await road.api.stop();
  }());
}

TEST(FeishuEvents, IntakeStalenessAttachmentsAndThreads) {
  platform::block_on([]() -> Task<void> {
    const std::int64_t now = 1'800'000'000'000;
    // Declared before `road` so that it outlives the channel, whose state is given its address.
    trelmont::clock::ManualClock clock(now);
    Road road;
    road.channel.state().clock = &clock;
    // The age limit is 900,000 ms, or 15 minutes, and is inclusive: one millisecond more and the
    // message is dropped. The answer is 200 either way, so only the handler's records tell the two
    // apart.
    EXPECT_EQ((co_await road.post(message_event("e1", "om_old", "hi", "oc_1", "vt", now - 900'001))).status,
              200);
    EXPECT_EQ((co_await road.post(message_event("e2", "om_edge", "hi", "oc_1", "vt", now - 900'000))).status,
              200);
    co_await road.handler->wait_for(1);
    EXPECT_EQ(road.handler->messages.size(), 1u);
    // The older message was posted first, so finding "om_edge" in first place shows that "om_old"
    // was not passed on.
    EXPECT_EQ(road.handler->messages[0].message.id, "om_edge");
    EXPECT_EQ(road.handler->messages[0].message.timestamp, channel::narrow_time_ms(now - 900'000));

    // One message id under two event ids reaches the handler once.
    co_await road.post(message_event("e3", "om_dup", "hi", "oc_2"));
    co_await road.post(message_event("e4", "om_dup", "hi", "oc_2"));
    co_await road.handler->wait_for(2);
    // Waiting for two messages is not enough: a second "om_dup" could still be in the queue. Once
    // the workers are done, the count is final.
    co_await road.channel.wait_for_workers();
    EXPECT_EQ(road.handler->messages.size(), 2u);

    json::object image = message_event("e5", "om_img", "", "oc_3");
    auto& msg = image["event"].as_object()["message"].as_object();
    msg["message_type"] = "image";
    msg["content"] = R"({"image_key":"k1"})";
    // With both a thread id and a parent id present, the thread id wins, so "t1" is expected below
    // and not "p1".
    msg["thread_id"] = "t1";
    msg["msg_parent_id"] = "p1";
    co_await road.post(image);
    json::object media = message_event("e6", "om_media", "", "oc_4");
    auto& m2 = media["event"].as_object()["message"].as_object();
    m2["message_type"] = "media";
    m2["content"] = R"({"file_key":"f1","file_name":"clip.mp4"})";
    // The parent is the message itself, which names no other message to attach to; the thread is
    // then taken from the root, "r1".
    m2["msg_parent_id"] = "om_media";
    m2["msg_root_id"] = "r1";
    co_await road.post(media);
    co_await road.handler->wait_for(4);
    // The reference stays valid because all four expected messages have arrived and nothing is
    // appended after this point.
    const channel::Message& img = road.handler->messages[2].message;
    EXPECT_EQ(img.text, "![image](k1)");
    EXPECT_EQ(img.thread_id, "t1");
    EXPECT_EQ(img.attachments, (std::vector<channel::Attachment>{
                                   {"k1", "image/*", "feishu://image/k1", std::nullopt, std::nullopt}}));
    const channel::Message& clip = road.handler->messages[3].message;
    EXPECT_EQ(clip.thread_id, "r1");
    EXPECT_EQ(clip.attachments,
              (std::vector<channel::Attachment>{
                  {"f1", "application/octet-stream", "feishu://file/f1", "clip.mp4", std::nullopt}}));
    co_await road.channel.wait_for_workers();
    co_await road.api.stop();
  }());
}

// Messages of one chat run one after another while different chats run in parallel, and a stop in
// a chat discards what is still waiting there.
TEST(FeishuQueue, AnswersAtOnceKeepsOrderAndStops) {
  platform::block_on([]() -> Task<void> {
    Road road;
    // Every message's handling is held until the test lets it go: the posts are answered meanwhile.
    road.handler->held = true;
    for (int i = 1; i <= 3; ++i)
      EXPECT_EQ(
          (co_await road.post(message_event("e" + std::to_string(i), "m" + std::to_string(i), "hi", "oc_1")))
              .status,
          200);
    EXPECT_EQ((co_await road.post(message_event("e9", "x1", "other chat", "oc_2"))).status, 200);
    // All four posts have been answered although no handling has finished, which shows that the
    // webhook does not wait for the handler.
    EXPECT_EQ(road.handler->replies_done, 0u);
    co_await road.handler->wait_for(2);  // m1 and x1 run side by side
    EXPECT_EQ(road.handler->messages[0].message.id, "m1");
    EXPECT_EQ(road.handler->messages[1].message.id, "x1");

    // A stop while m1 runs: m2 and m3 never reach the gateway, the user gets the acknowledgement as a reply
    // to the stop, the gateway a "cancel" event; m1's reply is still sent.
    EXPECT_EQ((co_await road.post(message_event("e10", "stop1", "Stop", "oc_1"))).status, 200);
    while (road.handler->events.empty()) co_await road.handler->changed.wait();
    // Let go only after the cancel event has been seen. Released earlier, m1 could finish and m2
    // could start before the stop took effect.
    road.handler->release();
    co_await road.channel.wait_for_workers();
    std::vector<std::string> ids;
    for (const auto& call : road.handler->messages) ids.push_back(call.message.id);
    // The stop was sent to oc_1, so x1 in oc_2 is untouched. The stop text itself is not passed on
    // as a message either.
    EXPECT_EQ(ids, (std::vector<std::string>{"m1", "x1"}));
    EXPECT_EQ(road.handler->events.size(), 1u);
    if (!road.handler->events.empty()) {
      EXPECT_EQ(road.handler->events[0].event_type, "cancel");
      EXPECT_EQ(json_text(road.handler->events[0].data),
                R"({"chat_id":"oc_1","thread_id":null,"message_id":"stop1","content":"Stop"})");
    }
    auto replies = road.to("/open-apis/im/v1/messages/stop1/reply");
    EXPECT_EQ(replies.size(), 1u);
    if (!replies.empty())
      EXPECT_NE(replies[0].body.find(
                    "Stop requested. I will stop the current conversation after the current step."),
                std::string::npos);
    // The stop drops waiting messages but does not cut off the running one, so m1 still gets its
    // reply and m2 gets none.
    EXPECT_EQ(road.to("/open-apis/im/v1/messages/m1/reply").size(), 1u);
    EXPECT_EQ(road.to("/open-apis/im/v1/messages/m2/reply").size(), 0u);
    co_await road.api.stop();
  }());
}

TEST(FeishuSend, ReceiveIdsRepliesAndProgressReactions) {
  platform::block_on([]() -> Task<void> {
    Road road;
    // A known prefix sets the id type and is removed; without one, "ou_" means a user and the rest
    // is taken as a chat. Prefixes are case-sensitive, so "Chat:X" is kept whole as a chat id, and
    // "chat:" leaves an empty id.
    struct IdCase {
      std::string in, type, id;
    } ids[] = {{"chat:X", "chat_id", "X"},      {"user:X", "open_id", "X"},  {"open_id:X", "open_id", "X"},
               {"user_id:X", "user_id", "X"},   {"ou_1", "open_id", "ou_1"}, {"oc_1", "chat_id", "oc_1"},
               {"Chat:X", "chat_id", "Chat:X"}, {"chat:", "chat_id", ""}};
    for (const auto& c : ids) EXPECT_EQ(detect_receive_id_type(c.in), std::pair(c.type, c.id)) << c.in;

    FeishuClient client = *road.channel.state().clients.find("a");
    // An empty reply id counts as no reply: the message is sent as a new one, and the thread flag
    // leaves no trace in the body.
    auto sent = co_await client.send_text_message("ou_9", "say \"hi\"\\\n", std::string(""), true);
    EXPECT_TRUE(sent.ok());
    if (sent.ok()) EXPECT_EQ(sent.value().message_id, "om_sent");
    auto created = road.to("/open-apis/im/v1/messages").back();
    EXPECT_EQ(created.target, "/open-apis/im/v1/messages?receive_id_type=open_id");
    // The text is escaped twice, first inside the content and again when that content becomes a
    // string in the body. A quote in the text therefore ends up as three backslashes and a quote.
    EXPECT_EQ(created.body,
              R"({"receive_id":"ou_9","msg_type":"text","content":"{\"text\":\"say \\\"hi\\\"\\\\\\n\"}"})");
    EXPECT_EQ(created.header("Authorization"), "Bearer t-1");
    // With a reply id the receiver is not used. The id is percent-encoded, since a raw '/' or '?'
    // would change the path that is requested.
    co_await client.send_text_message("ignored", "x", std::string("om/1?a"), false);
    auto reply = road.api.requests().back();
    EXPECT_EQ(reply.target, "/open-apis/im/v1/messages/om%2F1%3Fa/reply");
    EXPECT_EQ(reply.body, R"({"content":"{\"text\":\"x\"}","msg_type":"text","reply_in_thread":false})");

    // Progress stages swap one reaction on the user's message; the reply clears it first.
    road.api.set_default_for(
        "/open-apis/im/v1/messages/om_u/reactions",
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", {{"reaction_id", "r1"}}}}));
    channel::Message progress;
    progress.id = "p";
    progress.chat_id = "oc_1";
    progress.reply_to_id = "om_u";
    progress.message_type = "progress";
    // Repeating "thinking" must not cause a second request. The three stages therefore lead to
    // three calls in all: add THINKING, delete it, add HAMMER.
    for (std::string stage : {"thinking", "thinking", "tool"}) {
      progress.text = stage;
      auto r = co_await road.channel.send("oc_1", progress, std::nullopt);
      // Progress creates no message of its own, so the id returned is that of the user's message
      // carrying the reaction.
      EXPECT_TRUE(r.ok() && r.value().status == "updated" && r.value().message_id == "om_u");
    }
    std::vector<std::string> calls;
    for (const auto& r : road.api.requests())
      if (r.target.find("/reactions") != std::string::npos) calls.push_back(r.method + " " + r.body);
    // A DELETE has no body, which leaves the trailing space after the method.
    EXPECT_EQ(calls,
              (std::vector<std::string>{R"(POST {"reaction_type":{"emoji_type":"THINKING"}})", "DELETE ",
                                        R"(POST {"reaction_type":{"emoji_type":"HAMMER"}})"}));
    // Copied from `progress` to keep the same `reply_to_id`; that is how the answer finds the
    // reaction it has to clear.
    channel::Message answer = progress;
    answer.message_type = "text";
    answer.text = "done";
    auto r = co_await road.channel.send("oc_1", answer, std::nullopt);
    EXPECT_TRUE(r.ok());
    const auto& all = road.api.requests();
    EXPECT_EQ(all[all.size() - 3].method, "DELETE");  // the reaction goes, then the reply (token + post)
    EXPECT_EQ(all.back().target, "/open-apis/im/v1/messages/om_u/reply");
    EXPECT_TRUE(road.channel.state().reaction_indicators.empty());

    // A failing reply falls back to a plain message once.
    road.api.push_for("/open-apis/im/v1/messages/om_u/reply", FakeReply::text(500, "down"));
    // The queued 500 is used up by the reply attempt. The channel then sends to the chat id
    // itself, so the call still succeeds and only the log tells of the failure.
    auto fallback = co_await road.channel.send("oc_1", answer, "a");
    EXPECT_TRUE(fallback.ok());
    EXPECT_EQ(road.api.requests().back().target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
    EXPECT_NE(road.logger.lines->back().find("falling back to plain send: SendMessageFailed"),
              std::string::npos);
    // A channel without accounts returns an error and does not throw. The temporary channel lives
    // until the end of the full expression, so it is still there while the send is awaited.
    auto none = co_await FeishuChannel().send("x", answer, std::nullopt);
    EXPECT_EQ(none.ok() ? "" : none.error().message(), "No running account available");
    co_await road.api.stop();
  }());
}

TEST(FeishuEvents, ReactionsCardsAndMembership) {
  platform::block_on([]() -> Task<void> {
    Road road;
    // A reaction event names the message but holds neither its text nor its author, so the channel
    // has to look the message up before it can report anything.
    auto reaction = [](std::string event_id, std::string op_type, std::string emoji) {
      return json::object{{"header",
                           {{"event_type", "im.message.reaction.created_v1"},
                            {"event_id", event_id},
                            {"app_id", "cli_a"},
                            {"token", "vt"}}},
                          {"event",
                           {{"message_id", "om_t"},
                            {"user_id", {{"open_id", "ou_r"}}},
                            {"operator_type", op_type},
                            {"reaction_type", {{"emoji_type", emoji}}},
                            {"action_time", "1700000000123"}}}};
    };
    // Scripts the answer to that lookup. A message counts as the bot's own when its sender is an
    // app with the account's app id, here cli_a.
    auto lookup = [](std::string sender_type, std::string sender_id) {
      json::object item{{"message_id", "om_t"}, {"chat_id", "oc_1"}, {"msg_type", "text"}};
      item["body"] = json::object{{"content", R"({"text":"hello"})"}};
      item["sender"] = json::object{{"id", sender_id}, {"sender_type", sender_type}};
      json::array items;
      items.push_back(item);
      return FakeReply::json(
          200, json::object{{"code", 0}, {"msg", "ok"}, {"data", json::object{{"items", items}}}});
    };
    // Own mode: a reaction to the bot's own message is reported, one to a user's message is not.
    road.api.push_for("/open-apis/im/v1/messages/mget", lookup("app", "cli_a"));
    EXPECT_EQ((co_await road.post(reaction("r1", "user", "SMILE"))).status, 200);
    road.api.push_for("/open-apis/im/v1/messages/mget", lookup("user", "ou_x"));
    co_await road.post(reaction("r2", "user", "SMILE"));
    co_await road.post(reaction("r3", "app", "SMILE"));    // by a bot: ignored
    co_await road.post(reaction("r4", "user", "Typing"));  // typing: ignored
    // Only r1 is reported. No wait is needed, because a reaction is handled before the webhook
    // answers, unlike a message, which is queued.
    EXPECT_EQ(road.handler->events.size(), 1u);
    if (!road.handler->events.empty()) {
      const auto& e = road.handler->events[0];
      EXPECT_EQ(e.event_type, "reaction.added");
      EXPECT_EQ(e.timestamp, 0);  // 13 digits do not fit 32 bits
      // Looked-up values arrive wrapped in one-element arrays. The chat type is missing from the
      // lookup and becomes null.
      EXPECT_EQ(json_text(e.data.at("emoji_type")), R"(["SMILE"])");
      EXPECT_EQ(json_text(e.data.at("chat_type")), "null");
      EXPECT_EQ(json_text(e.data.at("content")), R"(["hello"])");
    }
    // Any other mode reports reactions to users' messages too; "off" looks nothing up.
    road.channel.state().accounts.find("a")->reaction_notifications = "all";
    road.api.push_for("/open-apis/im/v1/messages/mget", lookup("user", "ou_x"));
    co_await road.post(reaction("r5", "user", "SMILE"));
    EXPECT_EQ(road.handler->events.size(), 2u);
    road.channel.state().accounts.find("a")->reaction_notifications = "off";
    // Earlier reactions have already caused lookups, so the count is compared with a snapshot and
    // not with zero.
    std::size_t before = road.to("/open-apis/im/v1/messages/mget").size();
    co_await road.post(reaction("r6", "user", "SMILE"));
    EXPECT_EQ(road.to("/open-apis/im/v1/messages/mget").size(), before);

    json::object card{
        {"header", {{"event_type", "card.action.trigger"}, {"event_id", "c1"}, {"token", "vt"}}},
        {"event", "clicked"}};
    EXPECT_EQ((co_await road.post(card)).body, R"({"toast":{"type":"success","content":"Action received"}})");
    // The same event id comes in twice. The repeat gets a different toast, not an error, so the
    // user still sees an answer to the click.
    EXPECT_EQ((co_await road.post(card)).body,
              R"({"toast":{"type":"info","content":"Action already processed"}})");
    // The event's data is passed on as it came, even though it is a bare string and not an object.
    EXPECT_EQ(json_text(road.handler->events.back().data), R"("clicked")");
    json::object removed{
        {"header", {{"event_type", "im.chat.member.bot.deleted_v1"}, {"event_id", "b1"}, {"token", "vt"}}},
        {"event", {{"chat_id", "oc_1"}}}};
    EXPECT_EQ((co_await road.post(removed)).body, "OK");
    EXPECT_EQ(road.handler->events.back().event_type, "bot.removed");
    json::object stranger = removed;
    stranger["header"].as_object()["app_id"] = "cli_none";
    // A fresh event id, so that the refusal comes from the unknown app and not from the check for
    // repeated events.
    stranger["header"].as_object()["event_id"] = "b2";
    EXPECT_EQ((co_await road.post(stranger)).body,
              "No matching Feishu account configured for membership event");
    co_await road.api.stop();
  }());
}

TEST(FeishuForward, NestedForwardsWithNamesInBatches) {
  platform::block_on([]() -> Task<void> {
    Road road;
    // Leaves out each field that is empty, so the items also cover messages without a parent,
    // time, body or sender.
    auto item = [](std::string id, std::optional<std::string> upper, std::string type,
                   const std::string& time, std::optional<std::string> content, std::string sender,
                   std::string sender_type) {
      json::object o{{"message_id", id}, {"chat_id", "oc"}, {"msg_type", type}};
      if (upper) o["upper_message_id"] = *upper;
      if (!time.empty()) o["create_time"] = time;
      if (content) o["body"] = json::object{{"content", *content}};
      if (!sender.empty()) o["sender"] = json::object{{"id", sender}, {"sender_type", sender_type}};
      return json::value(o);
    };
    json::array items;
    // The list is flat and the tree comes from the parent ids: om_root holds om_a and om_b, and
    // om_b holds om_c. The 60 extra items name a parent that is not in the list, so they are never
    // rendered, but their senders are still looked up.
    items.push_back(item("om_root", std::nullopt, "merge_forward", "", std::nullopt, "", ""));
    items.push_back(item("om_a", "om_root", "text", "100", R"({"text":"hi"})", "ou_1", "user"));
    items.push_back(item("om_b", "om_root", "merge_forward", "200", std::nullopt, "ou_2", "user"));
    items.push_back(item("om_c", "om_b", "image", "300", R"({"image_key":"k1"})", "cli_9", "app"));
    // 60 more senders so the name lookup needs two batches.
    for (int i = 0; i < 60; ++i)
      items.push_back(item("om_x" + std::to_string(i), "om_zz", "text", "", std::nullopt,
                           "ou_x" + std::to_string(i), "user"));
    auto envelope = [](json::array list) {
      return FakeReply::json(
          200, json::object{{"code", 0}, {"msg", "ok"}, {"data", json::object{{"items", list}}}});
    };
    road.api.push_for("/open-apis/im/v1/messages/om_root", envelope(items));
    json::array users;
    // The blank name is passed over and the nickname "Ann" is used.
    users.push_back(json::object{{"open_id", "ou_1"}, {"name", " "}, {"nickname", "Ann"}});
    // The two replies are served in order, one per batch. The second is empty, so its senders stay
    // without a name.
    road.api.push_for("/open-apis/contact/v3/users/batch", envelope(users));
    road.api.push_for("/open-apis/contact/v3/users/batch", envelope(json::array()));
    std::string text = co_await road.channel.parse_merge_forward_content("a", "om_root");
    // Each level is indented by four more spaces. A sender without a known name is shown by id, as
    // ou_2 and cli_9 are here.
    EXPECT_EQ(
        text,
        "<forwarded_messages>\n[100] Ann:\n    hi\n[200] ou_2:\n    <forwarded_messages>\n    [300] cli_9:\n"
        "        ![image](k1)\n    </forwarded_messages>\n</forwarded_messages>");
    auto batches = road.to("/open-apis/contact/v3/users/batch");
    EXPECT_EQ(batches.size(), 2u);
    if (batches.size() == 2) {
      // There are 62 user ids: ou_1, ou_2 and the 60 extras. The app cli_9 is not asked for. Split
      // at 50 they make batches of 50 and 12, which means 49 and 11 commas.
      EXPECT_EQ(std::count(batches[0].target.begin(), batches[0].target.end(), ','), 49);
      EXPECT_EQ(std::count(batches[1].target.begin(), batches[1].target.end(), ','), 11);
    }
    // Ann is cached now; ou_2 was cached empty and is asked for again.
    EXPECT_EQ(road.channel.cached_user_name("a", "ou_1"), "Ann");
    EXPECT_EQ(road.channel.cached_user_name("a", "ou_2"), "");
    // The cache is kept per account. No value means the user was never looked up for that account,
    // while an empty string means a lookup found no name.
    EXPECT_FALSE(road.channel.cached_user_name("b", "ou_1"));
    co_await road.api.stop();
  }());
}

TEST(FeishuDownload, MediaTypeBoundAndErrors) {
  platform::block_on([]() -> Task<void> {
    Road road;
    FeishuClient client = *road.channel.state().clients.find("a");
    // The length is given because the data is binary: six bytes, counting the hex escape, CR and
    // LF as one each.
    FakeReply png = FakeReply::text(200, std::string("\x89PNG\r\n", 6));
    // The media type must come out without the spaces around it and without the charset parameter.
    png.headers = {{"Content-Type", " image/png ; charset=binary"}};
    road.api.push_for("/open-apis/im/v1/messages/om_1/resources/k%2F1", png);
    auto got = co_await client.download_message_resource("om_1", "k/1", "image");
    EXPECT_TRUE(got.ok());
    if (got.ok()) {
      EXPECT_EQ(got.value().bytes, std::string("\x89PNG\r\n", 6));
      EXPECT_EQ(got.value().media_type, "image/png");
    }
    EXPECT_EQ(road.api.requests().back().target, "/open-apis/im/v1/messages/om_1/resources/k%2F1?type=image");

    road.api.push_for("/open-apis/im/v1/messages/om_1/resources/big",
                      FakeReply::text(200, std::string(2000, 'x')));
    // The 2000-byte body exceeds the limit of 1000 passed here, and the whole download fails; no
    // shortened content is returned.
    auto big = co_await client.download_message_resource("om_1", "big", "file", 1000);
    EXPECT_EQ(big.ok() ? "" : big.error().message(),
              "Failed to read Feishu message resource: HTTP body exceeds the limit of 1000 bytes");
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, encoded as EF BF BD, so the
    // error message stays valid text.
    road.api.push_for("/open-apis/im/v1/messages/om_1/resources/bad", FakeReply::text(403, "no\xFFway"));
    auto bad = co_await client.download_message_resource("om_1", "bad", "file");
    EXPECT_EQ(bad.ok() ? "" : bad.error().message(), "Feishu resource API error 403: no\xEF\xBF\xBDway");
    co_await road.api.stop();
  }());
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
