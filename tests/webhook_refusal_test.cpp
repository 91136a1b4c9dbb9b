// A chat platform that delivers a message the gateway cannot take in is told why in words, never the path of
// a file of the home: the built `tarnwick gateway` under a temporary HOME, whose intake directory holds a
// plain file where a channel's folder of intake logs goes, takes a signed Weixin callback and a Feishu
// webhook event; each is refused with its cause, the body names no path under the home, and the gateway's
// log keeps the whole text with the path.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/e2e_names.hpp"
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

namespace webhook_refusal_e2e {
namespace {

using namespace testsupport::e2e;

constexpr auto curl = testsupport::curl_coded_async;

struct WebhookRefusal : ::testing::Test {
  TempDir home, cwd;
  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }
  std::string intake() const { return product() + "/gateway/intake"; }
  std::string bearer() const { return testsupport::gateway_bearer(home.path()); }
};

// A Feishu message event posted to the webhook, signed with the account's verify token.
std::string feishu_webhook_event(const std::string& id) {
  json::object event{{"schema", "2.0"},
                     {"header",
                      {{"event_type", "im.message.receive_v1"},
                       {"event_id", "e-" + id},
                       {"app_id", "cli_a"},
                       {"token", "verify-me"},
                       {"create_time", std::to_string(::time(nullptr) * 1000)}}},
                     {"event",
                      {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}}},
                       {"message",
                        {{"message_id", id},
                         {"chat_id", "oc_a"},
                         {"chat_type", "p2p"},
                         {"message_type", "text"},
                         {"create_time", std::to_string(::time(nullptr) * 1000)},
                         {"content", json::write(json::object{{"text", "hello"}})}}}}}};
  return json::write(event);
}

TEST_F(WebhookRefusal, IntakeFailureAnswersGiveTheCauseWithoutTheHomesPaths) {
  support::with_fake_server([&](FakeHttpServer&) -> Task<void> {
    FakeHttpServer wx, fs_api;
    testsupport::serve_weixin_api(wx);
    fs_api.set_default(
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"data", {{"message_id", "om_sent"}}}}));
    fs_api.set_default_for(
        "/open-apis/auth/v3/tenant_access_token/internal",
        FakeReply::json(200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t"}, {"expire", 7200}}));
    support::write_file(product() + "/tarnwick.json",
                        "{" + testsupport::weixin_channels_member(wx.url()) + "}");
    // Where each channel's folder of intake logs goes there is a plain file: no message can be stored.
    fs::create_directories(intake());
    for (const char* channel : {"weixin", "feishu"})
      support::write_file(intake() + "/" + channel, "not a folder");

    auto gw = co_await platform::run_blocking(
        [this] { return std::make_unique<GatewayProcess>(home.path(), cwd.path()); });
    if (gw->port() == 0) {
      ADD_FAILURE() << gw->read_log();
      co_return;
    }
    auto started = co_await curl(
        gw->url("/v1/channels/feishu/start"),
        {"-X", "POST", "-H", bearer(), "--data-binary",
         R"({"account_id":"ops","config":{"app_id":"cli_a","app_secret":"S","domain":")" + fs_api.url() +
             R"(","connection_mode":"webhook","verify_token":"verify-me","dm_policy":"open","enabled":true}})"});
    EXPECT_NE(started.body.find("\"status\":\"started\""), std::string::npos) << started.body;

    struct Case {
      std::string channel, url, body, refusal;
    };
    const std::vector<Case> cases = {
        {"weixin",
         gw->url("/webhook/weixin" +
                 testsupport::weixin_signed_query(std::to_string(::time(nullptr)), "rf-1")),
         testsupport::weixin_text_xml(71, "hello"), "Weixin message could not be stored: "},
        {"feishu", gw->url("/webhook/feishu"), feishu_webhook_event("om_rf1"),
         "Feishu message could not be stored: "},
    };
    for (const auto& c : cases) {
      auto refused = co_await curl(c.url, {"-X", "POST", "--data-binary", c.body});
      EXPECT_GE(refused.status, 500) << c.channel << " " << refused.body;
      EXPECT_NE(refused.body.find(c.refusal), std::string::npos) << c.channel << " " << refused.body;
      // The cause in words, after the refusal's own text.
      EXPECT_GT(refused.body.size(), refused.body.find(c.refusal) + c.refusal.size()) << refused.body;
      EXPECT_EQ(refused.body.find(home.path()), std::string::npos) << c.channel << " " << refused.body;
      EXPECT_EQ(refused.body.find(".ostrane"), std::string::npos) << c.channel << " " << refused.body;
    }
    // The log keeps the whole text, the path of the intake's folder with it, once its lines are written.
    std::string log;
    (void)co_await testsupport::loop_wait_until(
        [&] {
          log = gw->read_log();
          for (const auto& c : cases)
            if (log.find(intake() + "/" + c.channel) == std::string::npos) return false;
          return true;
        },
        testsupport::kLoadedMachineBoundMs, 50);
    for (const auto& c : cases)
      EXPECT_NE(log.find(intake() + "/" + c.channel), std::string::npos) << c.channel << "\n" << log;
  });
}

}  // namespace
}  // namespace webhook_refusal_e2e

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
