// The gateway's log against a chat's length: the built `tarnwick gateway` under a temporary HOME takes N
// signed Weixin text callbacks in one chat, one after another (a loopback fake model answers each at once, a
// loopback fake Weixin API takes the replies), for N = 200 and N = 1,000 in one run. Prints the bytes of
// every log the gateway wrote (its standard output and error, and the files under the product's logs folder)
// and their ratio: about 5 when the log grows linearly, about 25 when every turn logs the history again.
//
//   TARNWICK_BIN=build/tarnwick bench_gateway_log_bench [small] [large]

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "agent/testing.hpp"
#include "platform/digest.hpp"
#include "platform/json/value.hpp"
#include "support/gateway_process.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace fs = std::filesystem;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;
using testsupport::GatewayProcess;

std::string signed_query() {
  static int nonces = 0;
  const std::string timestamp = std::to_string(::time(nullptr));
  const std::string nonce = "b" + std::to_string(++nonces);
  std::vector<std::string> parts = {"tok", timestamp, nonce};
  std::sort(parts.begin(), parts.end());
  return "?signature=" + platform::digest::hex(platform::digest::sha1(parts[0] + parts[1] + parts[2])) +
         "&timestamp=" + timestamp + "&nonce=" + nonce;
}

std::string text_xml(int id, const std::string& text) {
  return "<xml><ToUserName><![CDATA[gh_a]]></ToUserName><FromUserName><![CDATA[user1]]></FromUserName>"
         "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[" +
         text + "]]></Content><MsgId>" + std::to_string(id) + "</MsgId></xml>";
}

Task<std::string> curl(std::vector<std::string> argv) {
  co_return co_await platform::run_blocking([argv = std::move(argv)] {
    testsupport::RunOptions o;
    o.env["CI"] = std::nullopt;
    return testsupport::run(argv, o).out;
  });
}

// One gateway, `count` messages in one chat: the bytes of every log it wrote.
Task<std::size_t> chat(FakeHttpServer& model, int count) {
  testsupport::TempDir home, cwd;
  FakeHttpServer wx;
  wx.set_default_for("/cgi-bin/token", FakeReply::json(200, {{"access_token", "AT"}, {"expires_in", 7200}}));
  wx.set_default_for("/cgi-bin/message/custom/send",
                     FakeReply::json(200, {{"errcode", 0}, {"errmsg", "ok"}}));
  const std::string product = home.path() + "/.ostrane/products/tarnwick";
  support::write_fake_provider(home.path(), model.url() + "/v1");
  support::write_file(product + "/tarnwick.json",
                      R"({"agents":{"defaults":{"model":{"primary":"fake/m"}}},"channels":{"weixin":{)"
                      R"("appId":"app","app_secret":"S","token":"tok","originalId":"gh_a","apiBaseUrl":")" +
                          wx.url() + R"("}}})");
  auto gw = co_await platform::run_blocking([&] {
    return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
  });
  if (gw->port() == 0) throw platform::Failure("gateway did not start: " + gw->read_log());
  std::size_t seen = 0;
  auto say = [&](int n, std::string text) -> Task<void> {
    auto answer = co_await curl({"curl", "-s", "-X", "POST", "--data-binary", text_xml(n, text),
                                 gw->url("/webhook/weixin" + signed_query())});
    if (answer != "success") throw platform::Failure("callback answered " + answer);
    for (;;) {
      auto request = co_await platform::with_timeout<testsupport::CapturedRequest>(
          60000, [&]() { return wx.wait_for_requests(seen + 1); });
      ++seen;
      if (request.target.starts_with("/cgi-bin/message/custom/send")) co_return;
    }
  };
  co_await say(999999, "/pair");
  auto token = testsupport::read_file(product + "/gateway/token");
  const std::string bearer = "Authorization: Bearer " + token.substr(0, token.find_last_not_of(" \n") + 1);
  auto listed = co_await curl({"curl", "-s", "-H", bearer, gw->url("/v1/security/pairings")});
  const auto pairings = platform::json::parse(listed);
  for (const auto& request : pairings.at("requests").as_array())
    co_await curl({"curl", "-s", "-X", "POST", "-H", bearer, "--data-binary",
                   R"({"token":")" + std::string(request.at("token").as_string()) + R"("})",
                   gw->url("/v1/security/pairings/approve")});
  for (int n = 1; n <= count; ++n) co_await say(n, "message number " + std::to_string(n) + " of the chat");
  std::size_t bytes = testsupport::read_file(home.path() + "/gateway.log").size();
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(product + "/logs", ec))
    if (entry.is_regular_file()) bytes += entry.file_size();
  co_return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int small = argc > 1 ? std::atoi(argv[1]) : 200;
  const int large = argc > 2 ? std::atoi(argv[2]) : 1000;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    model.set_default(agent::testing::text_reply({"noted"}));
    const double a = static_cast<double>(co_await chat(model, small));
    const double b = static_cast<double>(co_await chat(model, large));
    std::printf("gateway log bytes: %d messages %.0f, %d messages %.0f, ratio %.2f (linear %.1f)\n", small, a,
                large, b, b / a, static_cast<double>(large) / small);
  });
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
