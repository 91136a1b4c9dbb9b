#include "oauth/copilot/device_login.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "oauth/browser.hpp"
#include "oauth/codex/credentials.hpp"
#include "support/fake_http.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace oauth::copilot {
namespace {

namespace json = platform::json;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// Fake GitHub hosts on one loopback server, a clock that the sleeper moves, no browser.
struct Fixture {
  Settings saved = settings();
  BrowserOpener opener = std::exchange(browser_opener(), [this](std::string url) -> Task<bool> {
    opened.push_back(url);
    co_return true;
  });
  std::vector<std::int64_t> waits;
  std::vector<std::string> opened;
  trelmont::clock::ManualClock clock{1'700'000'000'000};

  void point_at(const FakeHttpServer& s) {
    settings().github_web_base = s.url();
    settings().github_api_base = s.url();
    settings().client_id = "Iv1.0123456789abcdef";
    settings().clock = &clock;
    settings().sleeper = [this](std::int64_t ms) -> Task<void> {
      waits.push_back(ms);
      clock.advance(ms);
      co_return;
    };
  }
  ~Fixture() {
    settings() = saved;
    browser_opener() = opener;
  }
};

FakeReply poll(const char* body, int status = 200) { return FakeReply::json(status, json::parse(body)); }

TEST(CopilotDeviceLogin, PendingSlowDownThenTokenAndSave) {
  Fixture f;
  testsupport::TempDir home;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    f.point_at(s);
    s.push_for(
        "/login/device/code",
        poll(
            R"({"device_code":"dev-1","user_code":"ABCD-1234","verification_uri":"https://gh.example/device",)"
            R"("expires_in":900,"interval":"soon"})"));
    // A non-2xx answer is ignored whatever it says; only a 2xx answer can end the polling.
    const std::pair<const char*, int> polls[] = {{R"({"error":"authorization_pending"})", 200},
                                                 {R"({"error":"slow_down"})", 200},
                                                 {R"({})", 200},
                                                 {R"({"error":"expired_token"})", 400}};
    for (const auto& [body, status] : polls) s.push_for("/login/oauth/access_token", poll(body, status));
    s.push_for("/login/oauth/access_token", poll(R"({"access_token":"gho_x","error":"ignored"})"));
    s.push_for("/copilot_internal/v2/token", poll(R"({"token":"cop-1","expires_at":1700003600.9})"));
    Credentials c = co_await start_oauth_flow_for_workspace_root(home.path());
    EXPECT_EQ(c, (Credentials{"gho_x", "cop-1", 1700003600}));
    EXPECT_EQ(f.waits, (std::vector<std::int64_t>{5000, 5000, 10000, 10000, 10000}));
    EXPECT_EQ(f.opened, std::vector<std::string>{"https://gh.example/device"});
    const auto& reqs = s.requests();
    EXPECT_EQ(reqs.size(), 7u);
    if (reqs.size() != 7u) co_return;
    EXPECT_EQ(reqs[0].body, R"({"client_id":"Iv1.0123456789abcdef","scope":"read:user"})");
    EXPECT_EQ(
        reqs[1].body,
        R"({"client_id":"Iv1.0123456789abcdef","device_code":"dev-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    EXPECT_EQ(reqs[1].header("User-Agent"), "GitHubCopilotChat/0.35.0");
    EXPECT_EQ(reqs[1].header("Accept"), "application/json");
    EXPECT_EQ(reqs[6].method, "GET");
    EXPECT_EQ(reqs[6].header("Authorization"), "Bearer gho_x");
    EXPECT_EQ(reqs[6].header("User-Agent"), "GitHubCopilotChat/0.32.4");
    co_await s.stop();
  }());
  EXPECT_EQ(testsupport::read_file(home.path() +
                                   "/.ostrane/products/tarnwick/credentials/copilot-credentials.json"),
            R"({"github_token":"gho_x","copilot_token":"cop-1","copilot_token_expires_at":"1700003600"})");
}

TEST(CopilotDeviceLogin, FailuresOfThePolling) {
  struct Case {
    std::vector<const char*> replies;
    std::int32_t expires_in;
    std::string error;
    std::size_t waits;
  };
  const Case cases[] = {
      {{R"({"error":"authorization_pending"})"}, 10, "Authorization timed out", 2},
      {{R"({"error":"access_denied"})"}, 900, "OAuth error: access_denied", 1},
  };
  for (const auto& c : cases) {
    Fixture f;
    platform::block_on([&]() -> Task<void> {
      FakeHttpServer s;
      f.point_at(s);
      s.set_default(poll(c.replies[0]));
      std::string error;
      try {
        co_await poll_for_access_token("dev", 5, c.expires_in);
      } catch (const CopilotOAuthError& e) {
        error = e.message();
      }
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(f.waits.size(), c.waits);
      co_await s.stop();
    }());
  }
}

TEST(CopilotDeviceLogin, DeviceCodeErrors) {
  struct Case {
    FakeReply reply;
    std::string error;
  };
  const Case cases[] = {
      {FakeReply::text(500, "down"), "Failed to get device code: 500 - down"},
      {poll(R"({"device_code":"d","verification_uri":"u","expires_in":1})"),
       "DeviceCodeResponse: missing 'user_code'"},
      {poll(R"({"device_code":"d","user_code":"c","verification_uri":"u","expires_in":"1"})"),
       "DeviceCodeResponse: missing 'expires_in'"},
      {poll("[1]"), "DeviceCodeResponse: expected object"},
  };
  for (const auto& c : cases) {
    Fixture f;
    platform::block_on([&]() -> Task<void> {
      FakeHttpServer s;
      f.point_at(s);
      s.push(c.reply);
      std::string error;
      try {
        co_await request_device_code();
      } catch (const CopilotOAuthError& e) {
        error = e.message();
      } catch (const json::DecodeError& e) {
        error = e.message();
      }
      EXPECT_EQ(error, c.error);
      co_await s.stop();
    }());
  }
}

// Two renewals at once in one process send one token request: both callers get its result.
TEST(LoginRefresh, ConcurrentRefreshesShareOneRequest) {
  testsupport::TempDir home;
  const char* old_home = getenv("HOME");
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  Fixture f;
  auto codex_saved = oauth::codex::settings();
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer s;
    f.point_at(s);
    oauth::codex::settings().issuer = s.url();
    co_await save_credentials({"gho", "old", 0});
    co_await oauth::codex::save_credentials_for_workspace_root({"id", "at", "rt-1", "acct"}, home.path());
    FakeReply copilot = poll(R"({"token":"new","expires_at":1800000000})");
    copilot.delay_ms = 100;
    s.push_for("/copilot_internal/v2/token", copilot);
    FakeReply codex = poll(R"({"access_token":"at-2","refresh_token":"rt-2"})");
    codex.delay_ms = 100;
    s.push_for("/oauth/token", codex);
    s.set_default(FakeReply::text(500, "only one renewal was expected"));
    std::vector<Credentials> copilot_results(2);
    std::vector<oauth::codex::Credentials> codex_results(2);
    platform::TaskGroup group;
    for (int i = 0; i < 2; ++i) {
      group.spawn([](Credentials& out) -> Task<void> {
        out = co_await refresh_and_save_credentials();
      }(copilot_results[i]));
      group.spawn([](oauth::codex::Credentials& out) -> Task<void> {
        out = co_await oauth::codex::refresh_and_save_credentials();
      }(codex_results[i]));
    }
    co_await group.wait();
    EXPECT_EQ(copilot_results[0].copilot_token, "new");
    EXPECT_EQ(copilot_results[1], copilot_results[0]);
    EXPECT_EQ(codex_results[0].refreshToken, "rt-2");
    EXPECT_EQ(codex_results[1], codex_results[0]);
    EXPECT_EQ(s.requests().size(), 2u);
    co_await s.stop();
  }());
  oauth::codex::settings() = codex_saved;
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace oauth::copilot
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
