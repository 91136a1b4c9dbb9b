// Chat messages a gateway answered as accepted survive its death: the built `tarnwick gateway` under a
// temporary HOME takes Weixin callbacks and Feishu long-connection events while a loopback fake model holds
// its turn, is SIGKILLed during the turn, and the gateways started next on the same home answer each message
// once, in the order per chat that it came. The memory of signed Weixin callbacks outlives a restart too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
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

std::string weixin_log_of(const std::string& product);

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

// Waits until the fake Weixin API was asked for `count` sends (kLoadedMachineBoundMs at most).
Task<void> wait_for_weixin_sends(const FakeHttpServer& wx, std::size_t count) {
  for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 50 && count_of(weixin_sends(wx)) < count; ++i)
    co_await platform::sleep_ms(50);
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

// What an account's intake log holds pending: the texts of the entries not settled, in the order they were
// taken in. A line that does not parse (one being written) is passed over: what it would add or settle is
// seen at the next look.
std::vector<std::string> pending_texts(const std::string& log) {
  std::vector<std::string> order;
  std::map<std::string, std::string> texts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    json::value record;
    try {
      record = json::parse(line);
    } catch (const std::exception&) {
      continue;
    }
    if (!record.is_object()) continue;
    const auto& o = record.as_object();
    if (const auto* entry = o.if_contains("entry"); entry && entry->is_string()) {
      const std::string id(entry->as_string());
      if (!texts.contains(id)) order.push_back(id);
      texts[id] = std::string(o.at("message").at("text").as_string());
    } else if (const auto* settled = o.if_contains("settled"); settled && settled->is_string()) {
      texts.erase(std::string(settled->as_string()));
    }
  }
  std::vector<std::string> out;
  for (const auto& id : order)
    if (auto found = texts.find(id); found != texts.end()) out.push_back(found->second);
  return out;
}

// Twenty messages in flight across two chats: each chat's first is an agent turn the model holds until the
// test lets it go, the other nine quick commands queued behind it, all answered "success" at once. With the
// turns held a second gateway starts on the home (it must leave the living gateway's messages alone); then
// the first chat's turn goes and its ten answers are sent and settled, and the first gateway is SIGKILLed
// while the second chat's turn is still held: a known set answered before the kill, and the rest of the
// messages pending with no reply on its way. Two more gateways start on the home at once. Each message is
// answered exactly once, in order per chat.
//
// The kill lands outside the moment between a reply sent and its entry settled. A gateway killed there
// leaves an entry the next one answers again: the chat platform's send takes no key that would let a second
// send of the same reply be known, so a reply is sent at least once across a kill (at most once would lose
// a message the platform was told was accepted); the log's own record comes after the send by need.
TEST_F(ChannelIntake, WeixinMessagesAnsweredBeforeAKillAreAnsweredOnceByTheNextGateway) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);
    support::write_file(product() + "/providers.json", testsupport::fake_providers_json(model.url() + "/v1"));
    support::write_file(product() + "/tarnwick.json", testsupport::weixin_agent_config_json(wx.url()));
    const std::string log = weixin_log_of(product());
    auto first = co_await start("gateway-1.log");
    if (first->port() == 0) co_return;
    const std::vector<std::string> chats = {"chat1", "chat2"};
    co_await pair_weixin_chats(*first, wx, bearer(), chats);
    const std::size_t pairing_sends = count_of(weixin_sends(wx));
    CO_ASSERT_EQ(pairing_sends, chats.size());

    // The first gateway's two turns, each held until its gate opens; any later turn is answered at once.
    auto gates = std::make_shared<std::vector<bool>>(chats.size(), false);
    for (std::size_t turn = 0; turn < chats.size(); ++turn) {
      FakeReply held = noted();
      held.hold_until = [gates, turn] { return (*gates)[turn]; };
      model.push(std::move(held));
    }
    model.set_default(noted());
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
        testsupport::kLoadedMachineBoundMs,
        [&model, turns = chats.size()] { return model.wait_for_requests(turns); });
    auto bystander = co_await start("gateway-2.log");
    // Both turns held: nothing but the pairing notices has been answered.
    EXPECT_EQ(count_of(weixin_sends(wx)), pairing_sends) << "answered while both turns were held";

    // The first chat's turn goes (whichever of the two requests is its): its ten answers are sent and
    // settled, the second chat's ten stay pending behind its held turn.
    std::size_t first_chats_turn = 0;
    while (first_chats_turn < chats.size() &&
           model.requests()[first_chats_turn].body.find(marker(0, 1)) == std::string::npos)
      ++first_chats_turn;
    CO_ASSERT_TRUE(first_chats_turn < chats.size());
    (*gates)[first_chats_turn] = true;
    std::vector<std::string> second_chats_texts;
    for (int n = 1; n <= kPerChat; ++n)
      second_chats_texts.push_back((n == 1 ? "turn " : "/job-status ") + marker(1, n));
    bool held_at_the_kill = false;
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 50 && !held_at_the_kill; ++i) {
      held_at_the_kill = count_of(weixin_sends(wx)) == pairing_sends + kPerChat &&
                         pending_texts(file_text(log)) == second_chats_texts;
      if (!held_at_the_kill) co_await platform::sleep_ms(50);
    }
    EXPECT_TRUE(held_at_the_kill) << "pending at the kill:\n" << file_text(log) << "\n" << first->read_log();
    const auto answered_before = weixin_sends(wx);
    first.reset();                          // SIGKILL while the second chat's turn is held
    (*gates)[1 - first_chats_turn] = true;  // the dead gateway's request, answered to nobody
    EXPECT_EQ(answered_before.contains(chats[1]) ? answered_before.at(chats[1]).size() : 0u, 1u)
        << "the second chat was answered more than its pairing before the kill";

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
    // Every message answered and its entry settled: no gateway has anything left to send.
    co_await wait_for_weixin_sends(wx, pairing_sends + chats.size() * kPerChat);
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 50 && !pending_texts(file_text(log)).empty();
         ++i)
      co_await platform::sleep_ms(50);
    EXPECT_EQ(pending_texts(file_text(log)), std::vector<std::string>{}) << file_text(log);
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
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 20 &&
                    file_text(log).find("\"settled\"") == std::string::npos;
         ++i)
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

// ---- what the gateway reads of a Weixin account's log ----

// The log of the Weixin account "default" under the product folder.
std::string weixin_log_of(const std::string& product) {
  return product + "/gateway/intake/weixin/" + "64656661756c74.log";  // "default"
}

// Starts a gateway with a Weixin account, pairs the chat user1 and waits until the pairing's message is
// marked answered in the log; returns the log's text then, whose first entry is a record this gateway wrote.
Task<std::string> paired_weixin_log(ChannelIntake& t, FakeHttpServer& wx,
                                    std::unique_ptr<GatewayProcess>& gw) {
  testsupport::serve_weixin_api(wx);
  support::write_file(t.product() + "/tarnwick.json",
                      "{" + testsupport::weixin_channels_member(wx.url()) + "}");
  gw = co_await t.start();
  if (gw->port() == 0) co_return "";
  co_await pair_weixin_chats(*gw, wx, t.bearer(), {"user1"});
  const std::string log = weixin_log_of(t.product());
  for (int i = 0;
       i < testsupport::kLoadedMachineBoundMs / 20 && file_text(log).find("\"settled\"") == std::string::npos;
       ++i)
    co_await platform::sleep_ms(20);
  co_return file_text(log);
}

// A pending entry of user1's message `message_id` asking "/job-status <job>", owned by a gateway that is
// gone, made from the first entry line of `log` (one this gateway wrote).
std::string gone_owners_entry(const std::string& log, const std::string& entry_id,
                              const std::string& message_id, const std::string& job) {
  const std::size_t at = log.find("{\"entry\"");
  if (at == std::string::npos) return "";
  json::object line = json::parse(log.substr(at, log.find('\n', at) - at)).as_object();
  line["entry"] = entry_id;
  line["owner"] = "0123456789abcdef0123456789abcdef";
  json::object& message = line["message"].as_object();
  message["id"] = message_id;
  message["text"] = "/job-status " + job;
  return json::write(line) + "\n";
}

// The texts sent to user1 that answer "/job-status <job>".
std::size_t answers_of_job(const FakeHttpServer& wx, const std::string& job) {
  std::size_t n = 0;
  const auto sends = weixin_sends(wx);
  if (auto found = sends.find("user1"); found != sends.end())
    for (const auto& text : found->second) n += text == "Unknown job or run id: " + job ? 1 : 0;
  return n;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

unsigned mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A log that a gateway that is gone left, and that the next gateway finds at its start: its own private
// log is answered, one message once however many entries it has; a log or folder that another local user
// could have written (a careless umask on a shared machine) is left alone with one log line naming it and
// why, and this user's folders are set back to 0700 on every start.
TEST_F(ChannelIntake, WeixinLogsAreBelievedOnlyAsThisUsersPrivateFilesAndAnswerAMessageOnce) {
  const bool root = ::geteuid() == 0;
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    std::unique_ptr<GatewayProcess> gw;
    const std::string template_log = co_await paired_weixin_log(*this, wx, gw);
    if (gw == nullptr || gw->port() == 0) co_return;
    gw.reset();
    const std::string gateway = product() + "/gateway", intake = gateway + "/intake",
                      folder = intake + "/weixin", log = weixin_log_of(product());
    auto open_to_all = [=] {
      for (const auto& dir : {gateway, intake, folder}) ::chmod(dir.c_str(), 0777);
    };
    struct Case {
      std::string name;
      std::function<void(const std::string& planted)> plant;
      std::string refused, reason;  // what is left alone and why; empty: the log is read
      bool needs_root = false;
    } cases[] = {
        {"this user's private log, one message under two entry ids: answered once",
         [&](const std::string& planted) {
           std::string second = planted;
           second.replace(second.find("\"planted-1\""), 11, "\"planted-2\"");
           support::write_file(log, planted + second);
           ::chmod(log.c_str(), 0600);
         },
         "", ""},
        {"this user's log that others can write, in folders anyone can write",
         [&](const std::string& planted) {
           open_to_all();
           support::write_file(log, planted);
           ::chmod(log.c_str(), 0666);
         },
         log, "group or other users can write it (mode 0666)"},
        {"another user's log, in folders anyone can write",
         [&](const std::string& planted) {
           open_to_all();
           support::write_file(log, planted);
           (void)::chown(log.c_str(), 65534, 65534);
         },
         log, "it belongs to another user (uid 65534)", true},
        {"another user's folder in place of the channel's",
         [&](const std::string& planted) {
           open_to_all();
           fs::rename(folder, folder + ".mine");
           fs::create_directory(folder);
           support::write_file(log, planted);
           ::chmod(folder.c_str(), 0777);
           (void)::chown(log.c_str(), 65534, 65534);
           (void)::chown(folder.c_str(), 65534, 65534);
         },
         folder, "it belongs to another user (uid 65534)", true},
        {"a link to a log elsewhere",
         [&](const std::string& planted) {
           support::write_file(cwd.path() + "/elsewhere.log", planted);
           ::chmod((cwd.path() + "/elsewhere.log").c_str(), 0600);
           fs::remove(log);
           fs::create_symlink(cwd.path() + "/elsewhere.log", log);
         },
         log, "it is a symbolic link"},
    };
    int round = 0;
    for (const auto& c : cases) {
      if (c.needs_root && !root) continue;  // only root can give a file to another user
      // A fresh message id each round: what a gateway answered stays known to the next one's log.
      const std::string job = "planted-" + std::to_string(++round);
      const std::string planted = gone_owners_entry(template_log, "planted-1", job, job);
      CO_ASSERT_TRUE(!planted.empty());
      c.plant(planted);
      gw = co_await start("gateway-" + job + ".log");
      if (gw->port() == 0) co_return;
      if (c.refused.empty()) {
        for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 25 && answers_of_job(wx, job) == 0; ++i)
          co_await platform::sleep_ms(25);
      } else {
        for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 25 &&
                        gw->read_log().find(c.refused + " is left alone") == std::string::npos;
             ++i)
          co_await platform::sleep_ms(25);
      }
      co_await platform::sleep_ms(1500);  // room for an answer given twice, or at all
      const std::string gateway_log = gw->read_log();
      EXPECT_EQ(answers_of_job(wx, job), c.refused.empty() ? 1u : 0u) << c.name << "\n" << gateway_log;
      if (!c.refused.empty()) {
        EXPECT_EQ(occurrences(gateway_log, c.refused + " is left alone: " + c.reason), 1u) << c.name << "\n"
                                                                                           << gateway_log;
        EXPECT_EQ(occurrences(gateway_log, " is left alone"), 1u) << c.name << "\n" << gateway_log;
      }
      EXPECT_EQ(mode_of(gateway), 0700u) << c.name;
      EXPECT_EQ(mode_of(intake), 0700u) << c.name;
      if (c.refused != folder) EXPECT_EQ(mode_of(folder), 0700u) << c.name;
      gw.reset();
      // The next round starts from this user's private folders and no log.
      if (c.refused == folder) {
        fs::remove_all(folder);
        fs::rename(folder + ".mine", folder);
      }
      fs::remove(log);
    }
  });
}

// A file system that hands a removed file's inode number to the next file made (ext4 does at once).
bool inode_numbers_come_back(const std::string& dir) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string a = dir + "/.probe-a", b = dir + "/.probe-b";
    support::write_file(a, "a");
    struct stat first{}, second{};
    ::stat(a.c_str(), &first);
    fs::remove(a);
    support::write_file(b, "b");
    ::stat(b.c_str(), &second);
    fs::remove(b);
    if (first.st_ino == second.st_ino) return true;
  }
  return false;
}

// Another gateway on the home replaces the log twice while this one holds its old reading, and the second
// replacement gets the inode number of the file this gateway read before. The new log holds an entry of a
// gateway that is gone, placed before where this gateway stopped reading the old file; this gateway's next
// intake reads the new log from its start, takes that entry over and answers it, before the new message.
TEST_F(ChannelIntake, AWeixinLogReplacedTwiceIsReadAgainEvenWhenItsInodeNumberComesBack) {
  if (!inode_numbers_come_back(home.path())) GTEST_SKIP() << "this file system does not reuse inode numbers";
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    std::unique_ptr<GatewayProcess> gw;
    const std::string before = co_await paired_weixin_log(*this, wx, gw);
    if (gw == nullptr || gw->port() == 0) co_return;
    const std::string log = weixin_log_of(product()), folder = fs::path(log).parent_path();
    const std::size_t sends_before = count_of(weixin_sends(wx));
    struct stat read_before{};
    CO_ASSERT_EQ(::stat(log.c_str(), &read_before), 0);

    // The other gateway's two rewrites, made under the log's lock as gateways make them.
    std::string rewritten = gone_owners_entry(before, "gone-1", "gone-m", "left-by-a-gone-gateway");
    CO_ASSERT_TRUE(rewritten.size() < before.size());
    for (int n = 0; rewritten.size() < before.size() + 200; ++n)
      rewritten += R"({"answered":"padding-)" + std::to_string(n) + "\"}\n";
    {
      const int lock = ::open((log + ".lock").c_str(), O_RDWR | O_CLOEXEC);
      CO_ASSERT_GE(lock, 0);
      struct flock whole{};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      CO_ASSERT_EQ(::fcntl(lock, F_SETLKW, &whole), 0);
      const std::string temporary = folder + "/.rewrite.tmp";
      support::write_file(temporary, R"({"answered":"first-rewrite"})"
                                     "\n");
      fs::rename(temporary, log);
      // The second rewrite's file is made until it has the old file's number (bounded: a file still held
      // open keeps its number, and then no attempt gets it).
      struct stat made{};
      for (int attempt = 0; attempt < 50; ++attempt) {
        support::write_file(temporary, rewritten);
        ::stat(temporary.c_str(), &made);
        if (made.st_ino == read_before.st_ino) break;
        fs::remove(temporary);
      }
      if (!fs::exists(temporary)) support::write_file(temporary, rewritten);
      fs::rename(temporary, log);
      ::close(lock);
    }
    co_await post_expecting_success(gw->url("/webhook/weixin" + signed_query()),
                                    weixin_text_xml(77, "/job-status after-the-rewrites"));
    co_await wait_for_weixin_sends(wx, sends_before + 2);
    co_await platform::sleep_ms(1000);
    auto sends = weixin_sends(wx)["user1"];
    const std::vector<std::string> expected = {"Unknown job or run id: left-by-a-gone-gateway",
                                               "Unknown job or run id: after-the-rewrites"};
    EXPECT_EQ(
        std::vector<std::string>(sends.begin() + static_cast<std::ptrdiff_t>(sends_before), sends.end()),
        expected)
        << gw->read_log();
  });
}

// The log's lock as another gateway takes it (the lock file beside the log), for writes made by hand in a
// test as a gateway would make them. -1 when it cannot be taken.
int lock_as_another_gateway(const std::string& log) {
  const int lock = ::open((log + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  if (lock < 0) return -1;
  struct flock whole{};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock, F_SETLKW, &whole) != 0) {
    ::close(lock);
    return -1;
  }
  return lock;
}

// `content` padded with lines of answered ids to exactly `size` bytes (nothing when it is longer already,
// or the room left is too small for a line).
std::string padded_to(std::string content, std::size_t size) {
  constexpr std::size_t kShortest = std::string_view(R"({"answered":"p"})"
                                                     "\n")
                                        .size();
  for (int n = 0; content.size() + 2 * kShortest + 40 <= size; ++n)
    content += R"({"answered":"pad-)" + std::to_string(n) + "\"}\n";
  if (content.size() + kShortest > size) return {};
  content += R"({"answered":")" + std::string(size - content.size() - kShortest + 1, 'p') + "\"}\n";
  return content;
}

// A log truncated in place and written again while this gateway holds its reading (a hand edit such as
// `: > log`, then another gateway's appends), with more bytes than it had read, as many, and fewer: the
// file keeps its inode, and its size alone does not tell. The new log holds an entry of a gateway that is
// gone; this gateway's next intake reads the log again from its start, takes that entry over and answers
// it, before the new message.
TEST_F(ChannelIntake, AWeixinLogTruncatedAndWrittenAgainInPlaceIsReadAgain) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    std::unique_ptr<GatewayProcess> gw;
    const std::string first = co_await paired_weixin_log(*this, wx, gw);
    if (gw == nullptr || gw->port() == 0) co_return;
    const std::string log = weixin_log_of(product());
    struct Case {
      std::string name;
      std::int64_t more;  // bytes more than the gateway read
    } cases[] = {{"more", 300}, {"as many", 0}, {"fewer", -40}};
    for (const auto& c : cases) {
      const std::string job = "rewritten-" + std::string(c.name == "as many" ? "same" : c.name);
      // Every line the gateway wrote is on disk, and read by it, before the rewrite.
      const std::string settled = "\"settled\"";
      for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 20; ++i) {
        const std::string now = file_text(log);
        if (occurrences(now, "{\"entry\"") == occurrences(now, settled)) break;
        co_await platform::sleep_ms(20);
      }
      co_await platform::sleep_ms(200);
      const std::size_t sends_before = count_of(weixin_sends(wx));
      const int lock = lock_as_another_gateway(log);
      CO_ASSERT_GE(lock, 0);
      struct stat read_before{};
      CO_ASSERT_EQ(::stat(log.c_str(), &read_before), 0);
      const std::string rewritten =
          padded_to(gone_owners_entry(first, "gone-" + job, "m-" + job, job),
                    static_cast<std::size_t>(static_cast<std::int64_t>(read_before.st_size) + c.more));
      if (rewritten.empty()) ADD_FAILURE() << c.name << ": no room for the entry in " << read_before.st_size;
      CO_ASSERT_TRUE(!rewritten.empty());
      {
        const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // `: > log`
        CO_ASSERT_GE(fd, 0);
        CO_ASSERT_EQ(::write(fd, rewritten.data(), rewritten.size()), static_cast<ssize_t>(rewritten.size()));
        ::close(fd);
      }
      struct stat after{};
      CO_ASSERT_EQ(::stat(log.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, read_before.st_ino) << "rewritten in place";
      EXPECT_EQ(after.st_size, read_before.st_size + c.more) << c.name;
      ::close(lock);

      co_await post_expecting_success(
          gw->url("/webhook/weixin" + signed_query()),
          weixin_text_xml(400 + static_cast<int>(c.more), "/job-status after-" + job));
      co_await wait_for_weixin_sends(wx, sends_before + 2);
      co_await platform::sleep_ms(500);
      auto sends = weixin_sends(wx)["user1"];
      const std::vector<std::string> expected = {"Unknown job or run id: " + job,
                                                 "Unknown job or run id: after-" + job};
      EXPECT_EQ(
          std::vector<std::string>(sends.begin() + static_cast<std::ptrdiff_t>(sends_before), sends.end()),
          expected)
          << c.name << "\n"
          << gw->read_log();
    }
  });
}

// An edit in place of an early record of the log, its size kept (`dd conv=notrunc` over the first entry,
// more than a few hundred bytes before where the gateway stopped reading), and then an append by a hand
// under the log's lock: the edit made the entry one of a gateway that is gone. This gateway's next intake
// sees the edit (the appended line does not explain the change), takes the entry over and answers it
// before the new message.
TEST_F(ChannelIntake, AWeixinLogEditedInPlaceThenAppendedToIsReadAgain) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    std::unique_ptr<GatewayProcess> gw;
    const std::string paired = co_await paired_weixin_log(*this, wx, gw);
    if (gw == nullptr || gw->port() == 0) co_return;
    const std::string log = weixin_log_of(product());
    // Two more messages answered, so that the first entry lies far before the end.
    for (int n = 0; n < 2; ++n)
      co_await post_expecting_success(gw->url("/webhook/weixin" + signed_query()),
                                      weixin_text_xml(500 + n, "/job-status warm-" + std::to_string(n)));
    co_await wait_for_weixin_sends(wx, 3);
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 20; ++i) {
      const std::string now = file_text(log);
      if (occurrences(now, "{\"entry\"") == 3 && occurrences(now, "\"settled\"") == 3) break;
      co_await platform::sleep_ms(20);
    }
    co_await platform::sleep_ms(200);
    const std::string before = file_text(log);
    const std::size_t first_end = before.find('\n') + 1;
    CO_ASSERT_TRUE(before.starts_with("{\"entry\"") && before.size() - first_end > 400);
    // The first entry made one of a gone gateway's, as long as it was: its entry id takes up the rest.
    const std::string shortest = gone_owners_entry(paired, "g", "m-edited", "edited");
    CO_ASSERT_TRUE(shortest.size() <= first_end);
    const std::string edited =
        gone_owners_entry(paired, "g" + std::string(first_end - shortest.size(), 'x'), "m-edited", "edited");
    CO_ASSERT_EQ(edited.size(), first_end);
    const std::size_t sends_before = count_of(weixin_sends(wx));
    const int lock = lock_as_another_gateway(log);
    CO_ASSERT_GE(lock, 0);
    support::write_file(cwd.path() + "/edit", edited);
    RunOptions o;
    o.env["CI"] = std::nullopt;
    const auto dd = testsupport::run(
        {"dd", "if=" + cwd.path() + "/edit", "of=" + log, "bs=1", "conv=notrunc", "status=none"}, o);
    CO_ASSERT_EQ(dd.status, 0);
    {
      std::ofstream appended(log, std::ios::app);
      appended << R"({"settled":"by-a-hand"})"
               << "\n";
    }
    ::close(lock);
    const std::string after = file_text(log);
    CO_ASSERT_EQ(after.substr(0, first_end), edited);
    CO_ASSERT_EQ(after.substr(first_end, before.size() - first_end), before.substr(first_end));

    co_await post_expecting_success(gw->url("/webhook/weixin" + signed_query()),
                                    weixin_text_xml(600, "/job-status after-the-edit"));
    co_await wait_for_weixin_sends(wx, sends_before + 2);
    co_await platform::sleep_ms(500);
    auto sends = weixin_sends(wx)["user1"];
    const std::vector<std::string> expected = {"Unknown job or run id: edited",
                                               "Unknown job or run id: after-the-edit"};
    EXPECT_EQ(
        std::vector<std::string>(sends.begin() + static_cast<std::ptrdiff_t>(sends_before), sends.end()),
        expected)
        << gw->read_log();
  });
}

// While callbacks arrive, the account's folder is swapped for a link to another folder of the user's and
// back, again and again (a hand-made move, a tree copied over it). Each callback is taken in, in the folder
// that was checked, or refused with the cause in words; nothing is ever made in the link's target, and once
// the folder stays put the next message is answered.
TEST_F(ChannelIntake, AWeixinFolderSwappedForALinkWhileCallbacksArriveLeadsNoFileIntoTheTarget) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    std::unique_ptr<GatewayProcess> gw;
    (void)co_await paired_weixin_log(*this, wx, gw);
    if (gw == nullptr || gw->port() == 0) co_return;
    const std::string folder = product() + "/gateway/intake/weixin", aside = folder + ".aside",
                      target = cwd.path() + "/target";
    fs::create_directory(target);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop) {
        if (::rename(folder.c_str(), aside.c_str()) != 0) break;
        (void)::symlink(target.c_str(), folder.c_str());
        ::unlink(folder.c_str());
        if (::rename(aside.c_str(), folder.c_str()) != 0) break;
        ++swaps;
      }
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& thread;
      ~Join() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } join{stop, swapper};
    std::map<int, int> statuses;
    constexpr int kCallbacks = 200;
    for (int n = 0; n < kCallbacks; ++n) {
      auto r = co_await curl(gw->url("/webhook/weixin" + signed_query()),
                             {"-X", "POST", "--max-time", "15", "--data-binary",
                              weixin_text_xml(5000 + n, "/job-status swapped-" + std::to_string(n))});
      ++statuses[r.status];
      if (r.status != 200) {
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(r.body.find(product()), std::string::npos) << r.body;
      }
    }
    co_await platform::sleep_ms(300);  // the settling of the answers, while the swaps go on
    stop = true;
    swapper.join();
    CO_ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder)));  // the folder is back in place
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(target)) made.push_back(entry.path().filename());
    EXPECT_EQ(made, std::vector<std::string>{}) << swaps << " swaps; answers by status: " << statuses[200]
                                                << " taken in, " << statuses[500] << " refused";
    EXPECT_GT(swaps.load(), 10);

    const std::size_t sends_before = count_of(weixin_sends(wx));
    co_await post_expecting_success(gw->url("/webhook/weixin" + signed_query()),
                                    weixin_text_xml(6000, "/job-status after-the-swaps"));
    co_await wait_for_weixin_sends(wx, sends_before + 1);
    auto sends = weixin_sends(wx)["user1"];
    EXPECT_EQ(sends.back(), "Unknown job or run id: after-the-swaps") << gw->read_log();
  });
}

// A FIFO in place of an account's log (made by anyone who could write the folder) never holds an intake:
// a message larger than a pipe holds is refused at once with the cause, as is the next, the gateway's other
// routes answer, and once the log is a file again the next delivery is taken in and answered.
TEST_F(ChannelIntake, AFifoInPlaceOfAWeixinLogIsRefusedAtOnce) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx;
    std::unique_ptr<GatewayProcess> gw;
    (void)co_await paired_weixin_log(*this, wx, gw);
    if (gw == nullptr || gw->port() == 0) co_return;
    gw.reset();
    const std::string log = weixin_log_of(product());
    fs::remove(log);
    CO_ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    gw = co_await start("gateway-fifo.log");
    if (gw->port() == 0) co_return;
    const std::size_t sends_before = count_of(weixin_sends(wx));
    const std::string large = "/job-status large." + std::string(std::size_t{90} * 1024, 'x');
    // The FIFO has no reader: an intake that opened it for writing, or wrote past what the pipe holds,
    // would hold the callback for good, and curl's bound ends it without the refusal asserted here.
    for (int n = 0; n < 2; ++n) {
      auto r = co_await curl(gw->url("/webhook/weixin" + signed_query()),
                             {"-X", "POST", "--max-time", "60", "--data-binary",
                              weixin_text_xml(300 + n, n == 0 ? large : "/job-status small")});
      EXPECT_EQ(r.status, 500) << n << " " << r.body.substr(0, 300);
      // The platform is told why in words; the path stays in the gateway's log.
      EXPECT_NE(r.body.find("is left alone: it is not a regular file"), std::string::npos)
          << r.body.substr(0, 300);
      EXPECT_EQ(r.body.find(log), std::string::npos) << r.body.substr(0, 300);
    }
    EXPECT_NE(gw->read_log().find(log + " is left alone: it is not a regular file"), std::string::npos);
    auto other = co_await curl(gw->url("/v1/security/pairings"), {"--max-time", "5", "-H", bearer()});
    EXPECT_EQ(other.status, 200) << other.body;
    fs::remove(log);
    co_await post_expecting_success(gw->url("/webhook/weixin" + signed_query()),
                                    weixin_text_xml(302, "/job-status after-the-fifo"));
    co_await wait_for_weixin_sends(wx, sends_before + 1);
    auto sends = weixin_sends(wx)["user1"];
    EXPECT_EQ(sends.back(), "Unknown job or run id: after-the-fifo") << gw->read_log();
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
// chat's first an agent turn the model holds until the test lets it go, two quick commands behind it. With
// both turns held (nothing answered, no reply on its way) the gateway is SIGKILLed; the next gateway on the
// home connects again and answers each event once, in order per chat.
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
        testsupport::kLoadedMachineBoundMs, [&platform_end] { return platform_end.accept(); });

    // The first gateway's turns, held until it is gone (then answered to nobody); later turns at once.
    const auto killed = std::make_shared<std::atomic<bool>>(false);
    FakeReply held = noted();
    held.hold_until = [killed] { return killed->load(); };
    model.set_default(held);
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
      auto ack = co_await platform::with_timeout<platform::ws::Received>(testsupport::kLoadedMachineBoundMs,
                                                                         [&link] { return link.read(); });
      EXPECT_NE(ack.data.find(R"({"code":200)"), std::string::npos) << e.id << " " << ack.data;
    }
    co_await platform::with_timeout<testsupport::CapturedRequest>(
        testsupport::kLoadedMachineBoundMs, [&model] { return model.wait_for_requests(2); });
    EXPECT_TRUE(feishu_replies(api).empty());
    gw.reset();  // SIGKILL in the middle of the turns
    link.abort();
    model.set_default(noted());
    *killed = true;

    gw = co_await start();
    if (gw->port() == 0) co_return;
    auto again = co_await platform::with_timeout<platform::ws::Connection>(
        testsupport::kLoadedMachineBoundMs, [&platform_end] { return platform_end.accept(); });
    for (int i = 0;
         i < testsupport::kLoadedMachineBoundMs / 50 && feishu_replies(api).size() < std::size(events); ++i)
      co_await platform::sleep_ms(50);
    // Every event answered and its entry settled: nothing is left to send.
    const std::string log = product() + "/gateway/intake/feishu/" + "6f7073.log";  // "ops"
    EXPECT_TRUE(fs::exists(log)) << log;
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 50 && !pending_texts(file_text(log)).empty();
         ++i)
      co_await platform::sleep_ms(50);
    EXPECT_EQ(pending_texts(file_text(log)), std::vector<std::string>{}) << file_text(log);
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
