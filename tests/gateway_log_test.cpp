// The logs of `tarnwick gateway` (the built executable under a temporary HOME) over one long Weixin chat:
// signed callbacks posted with curl, a loopback fake model answering at once, a loopback fake Weixin API
// taking the replies. Every log the gateway writes (its standard output and error, and the files under the
// product's logs folder) is measured as the chat grows.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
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

std::string signed_query() {
  static int nonces = 0;
  return testsupport::weixin_signed_query(std::to_string(::time(nullptr)), "log" + std::to_string(++nonces));
}

// Posts the callback through curl off the event loop (the body goes through a file: it can be large) and
// gives curl's output, the gateway's answer.
Task<std::string> post(std::string url, std::string body, std::string scratch) {
  co_return co_await platform::run_blocking([url = std::move(url), body = std::move(body), scratch] {
    support::write_file(scratch, body);
    testsupport::RunOptions o;
    o.env["CI"] = std::nullopt;
    return testsupport::run(
               {"curl", "-s", "--max-time", "60", "-X", "POST", "--data-binary", "@" + scratch, url}, o)
        .out;
  });
}

// A chat marker that no other message's text contains.
std::string marker(int n) { return "logmark-" + std::to_string(100000 + n) + "-end"; }

struct GatewayLog : ::testing::Test {
  TempDir home, cwd;
  FakeHttpServer wx;
  std::size_t sends_seen = 0;  // requests of the fake Weixin API looked at so far

  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }

  // Every log the gateway wrote: its standard output and error, and each file under the logs folder.
  std::map<std::string, std::string> logs() const {
    std::map<std::string, std::string> out;
    out["gateway.log"] = testsupport::read_file(home.path() + "/gateway.log");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(product() + "/logs", ec))
      if (entry.is_regular_file())
        out[entry.path().lexically_relative(product()).string()] = testsupport::read_file(entry.path());
    return out;
  }
  std::size_t log_bytes() const {
    std::size_t total = 0;
    for (const auto& [name, text] : logs()) total += text.size();
    return total;
  }

  Task<std::unique_ptr<GatewayProcess>> start(FakeHttpServer& model) {
    testsupport::serve_weixin_api(wx);
    model.set_default(text_reply({"noted"}));
    support::write_file(product() + "/providers.json", testsupport::fake_providers_json(model.url() + "/v1"));
    support::write_file(product() + "/tarnwick.json", testsupport::weixin_agent_config_json(wx.url()));
    auto gw = co_await platform::run_blocking([this] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    if (gw->port() != 0) co_await pair(*gw);
    co_return gw;
  }

  // The chat asks for its pairing and the operator approves it.
  Task<void> pair(GatewayProcess& gw) {
    co_await say(gw, 999999, "/pair");
    const std::string bearer = testsupport::gateway_bearer(home.path());
    auto api = [](std::vector<std::string> argv) {
      return platform::run_blocking([argv = std::move(argv)] {
        testsupport::RunOptions o;
        o.env["CI"] = std::nullopt;
        return testsupport::run(argv, o).out;
      });
    };
    auto listed = co_await api({"curl", "-s", "-H", bearer, gw.url("/v1/security/pairings")});
    auto requests = platform::json::parse(listed).at("requests").as_array();
    EXPECT_EQ(requests.size(), 1u) << listed;
    for (const auto& request : requests)
      co_await api({"curl", "-s", "-X", "POST", "-H", bearer, "--data-binary",
                    R"({"token":")" + std::string(request.at("token").as_string()) + R"("})",
                    gw.url("/v1/security/pairings/approve")});
  }

  // Sends message `n` of the chat and waits for its reply to reach the Weixin API.
  Task<void> say(GatewayProcess& gw, int n, const std::string& text) {
    auto answer = co_await post(gw.url("/webhook/weixin" + signed_query()),
                                testsupport::weixin_text_xml(n, text), cwd.path() + "/callback.xml");
    EXPECT_EQ(answer, "success") << n;
    for (;;) {
      auto request = co_await platform::with_timeout<testsupport::CapturedRequest>(
          testsupport::kLoadedMachineBoundMs, [&]() { return wx.wait_for_requests(sends_seen + 1); });
      ++sends_seen;
      if (request.target.starts_with("/cgi-bin/message/custom/send")) co_return;
    }
  }
};

// Three hundred messages in one chat, each resuming the chat's agent: each message's text is logged a few
// times at most (never again with every later turn), and the log bytes the last hundred messages add are
// about those the second hundred added.
TEST_F(GatewayLog, LogGrowsLinearlyInTheChatsLength) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    auto gw = co_await start(model);
    if (gw->port() == 0) co_return;
    constexpr int kMessages = 300;
    std::map<int, std::size_t> bytes_at;
    for (int n = 1; n <= kMessages; ++n) {
      co_await say(*gw, n, "message " + marker(n));
      if (n % 100 == 0) bytes_at[n] = log_bytes();
    }
    const double second = static_cast<double>(bytes_at[200] - bytes_at[100]);
    const double third = static_cast<double>(bytes_at[300] - bytes_at[200]);
    EXPECT_LT(third, second * 1.25) << "log bytes at 100/200/300 messages: " << bytes_at[100] << " "
                                    << bytes_at[200] << " " << bytes_at[300];
    std::map<int, std::size_t> copies;
    for (const auto& [name, text] : logs())
      for (int n : {1, 2, 150, kMessages}) {
        const auto m = marker(n);
        for (auto at = text.find(m); at != std::string::npos; at = text.find(m, at + 1)) ++copies[n];
      }
    for (int n : {1, 2, 150, kMessages}) EXPECT_LE(copies[n], 4u) << "message " << n << " logged again";
  });
}

// A message far beyond the bound of a log record (16 KiB by default): every line stays within the bound and
// the record that carried the message says how much of it was cut; the chat goes on.
TEST_F(GatewayLog, HugeMessageRecordIsCutWithTheNote) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    auto gw = co_await start(model);
    if (gw->port() == 0) co_return;
    const std::string huge = "huge-" + std::string(400000, 'x') + "-tail";
    co_await say(*gw, 1, "hello");
    co_await say(*gw, 2, huge);
    co_await say(*gw, 3, "after");
    bool noted = false;
    for (const auto& [name, text] : logs()) {
      std::size_t begin = 0;
      while (begin < text.size()) {
        auto end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + begin, end - begin);
        EXPECT_LT(line.size(), 16u * 1024) << name << ": " << line.substr(0, 300);
        if (line.find("huge-xxx") != std::string::npos && line.find(" bytes cut)") != std::string::npos)
          noted = true;
        begin = end + 1;
      }
      EXPECT_EQ(text.find("-tail"), std::string::npos) << name;
    }
    EXPECT_TRUE(noted) << "no record of the huge message says it was cut";
    // The model still got the whole message.
    bool whole = false;
    for (const auto& request : model.requests()) whole |= request.body.find(huge) != std::string::npos;
    EXPECT_TRUE(whole);
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
