// The gateway client's one deadline per request, and URLs with user information: judged by their host,
// logged without it.
#include <gtest/gtest.h>

#include <chrono>

#include "model/loader.hpp"
#include "model/test_env.hpp"
#include "plugin/portavel/portavel.hpp"
#include "plugin/portavel/suite_status_test.hpp"
#include "support/fake_http.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace plugin::portavel {
namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

TEST(GatewayDeadline, ADrippingGatewayIsCutOffAtTheRequestDeadline) {
  std::string error;
  std::int64_t ms = 0;
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // One byte every 400 ms: no single wait is long, the whole answer takes 8 s.
    s.set_default(FakeReply::sse(support::pieces(std::string(20, ' '), 1), 400));
    auto started = std::chrono::steady_clock::now();
    auto r = co_await Client{s.url()}.get_text("/v1/models");
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
             .count();
    error = r.is_ok() ? "<ok>" : r.error();
  });
  EXPECT_EQ(error, "read error: no complete answer within 3000ms");
  EXPECT_GE(ms, kRequestTimeoutMs - 100);
  // The answer's own end (8 s) is told by the error above; this is the bound with a hung run's margin.
  EXPECT_LT(ms, kRequestTimeoutMs + testsupport::kLoadedMachineBoundMs);
}

TEST(GatewayUserInfo, HostAloneIsJudgedAndUrlsAreShownWithoutIt) {
  const std::string userinfo = "carries user information", foreign = "is not a loopback address";
  struct Case {
    std::string url;
    std::string refusal;
    std::string shown;
  } cases[] = {
      {"http://user:pw@127.0.0.1:4000/x", userinfo, "http://127.0.0.1:4000/x"},
      {"http://user@localhost", userinfo, "http://localhost"},
      {"http://a:b@[::1]:9", userinfo, "http://[::1]:9"},
      {"http://127.0.0.1@203.0.113.5:80", foreign, "http://203.0.113.5:80"},
      {"http://user:pw@203.0.113.5:4000", foreign, "http://203.0.113.5:4000"},
      {"http://127.0.0.1:4000/p@q", "", "http://127.0.0.1:4000/p@q"},  // an "@" in the path is no userinfo
      {"no scheme", foreign, "no scheme"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_refusal(c.url), c.refusal) << c.url;
    EXPECT_EQ(url_without_userinfo(c.url), c.shown) << c.url;
  }
}

class GatewayUserInfoLog : public model::testing::ModelEnv {
 protected:
  void write_status(const std::string& url) {
    write(ws + "/.ostrane/suite-status.json", fixtures::gateway_status(url));
  }
};

TEST_F(GatewayUserInfoLog, WarningsNeverCarryTheUserInformation) {
  auto loader = platform::block_on(model::Loader::create(home, ws));
  write_status("http://user:secret-pw@203.0.113.5:4000");
  logs.clear();
  EXPECT_FALSE(platform::block_on(loader->load_portavel_model("m")));
  auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(
      records[0].msg,
      "Portavel base URL 'http://203.0.113.5:4000' in suite status is not a loopback address; ignoring it");

  // A loopback host with user information is not called a non-loopback address.
  write_status("http://user:secret-pw@127.0.0.1:9");
  logs.clear();
  EXPECT_FALSE(platform::block_on(loader->load_portavel_model("m")));
  records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].msg,
            "Portavel base URL 'http://127.0.0.1:9' in suite status carries user information; ignoring it");
  for (const auto& r : records) EXPECT_EQ(r.msg.find("secret-pw"), std::string::npos) << r.msg;
}

}  // namespace
}  // namespace plugin::portavel
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
