// The Copilot transport: editor headers, the stored login, and token renewal after a 401.
#include <gtest/gtest.h>

#include <filesystem>

#include "oauth/copilot/credentials.hpp"
#include "transport/transport_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
#include "oauth/browser.hpp"
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
namespace {

using namespace transport::harness;

// ---- Copilot ----

void store_copilot(std::int64_t expires_at, const std::string& token = "cop-1") {
  platform::block_on(oauth::copilot::save_credentials({"gh-1", token, expires_at}));
}

constexpr std::int64_t kFarFuture = 4102444800;

TEST(CopilotTransport, EditorHeadersAndInitiator) {
  Harness h;
  store_copilot(kFarFuture);
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(FakeReply::json(200, json::parse(kCompletion)));
    auto m = make_model(model::SaaS::Copilot, s.url());
    co_await h.run(m, hello());
    co_await h.run(m, chat_completion("m", {user_message("a"), assistant_message("b"), user_message("c")}));
    co_await h.run(m, chat_completion("m", {user_message("a"), tool_message("r", "t1")}));
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/chat/completions");
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"Authorization", "Content-Type", "Connection", "User-Agent",
                                        "Editor-Version", "Editor-Plugin-Version", "Copilot-Integration-Id",
                                        "Openai-Intent", "X-Initiator"}));
    EXPECT_EQ(r.header("Authorization"), "Bearer cop-1");
    EXPECT_EQ(r.header("Editor-Version"), "vscode/1.105.1");
    EXPECT_EQ(r.header("X-Initiator"), "user");
    EXPECT_EQ(s.requests().at(1).header("X-Initiator"), "agent");
    EXPECT_EQ(s.requests().at(2).header("X-Initiator"), "agent");
  });
}

TEST(CopilotTransport, MissingLoginAndRetryRules) {
  {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      auto f = co_await h.failing(make_model(model::SaaS::Copilot, s.url()), hello());
      EXPECT_EQ(f.code, 401);
      EXPECT_EQ(f.body,
                "Failed to get Copilot credentials: Quorbel/tarnwick/oauth/copilot.ParseError.ParseError");
      EXPECT_TRUE(s.requests().empty());
    });
  }
  for (auto [status, requests] :
       std::initializer_list<std::pair<int, std::size_t>>{{403, 1}, {400, 1}, {500, 6}}) {
    Harness h;
    store_copilot(kFarFuture);
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(FakeReply::text(status, "no"));
      EXPECT_EQ((co_await h.failing(make_model(model::SaaS::Copilot, s.url()), hello())).code, status);
      EXPECT_EQ(s.requests().size(), requests);
    });
  }
}

using CopilotSettingsGuard = harness::LoginSettingsGuard<oauth::copilot::Settings, oauth::copilot::settings>;

TEST(CopilotTransport, RenewsTheTokenOnceAfter401) {
  Harness h;
  CopilotSettingsGuard guard;
  store_copilot(kFarFuture, "old");
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    oauth::copilot::settings().github_api_base = s.url();
    s.push_for("/copilot_internal/v2/token",
               FakeReply::json(200, json::parse(R"({"token":"new","expires_at":4102444800})")));
    s.push_for("/chat/completions", FakeReply::text(401, "expired"));
    s.push_for("/chat/completions", FakeReply::sse({support::sse_chunks({chunk(R"({"content":"ok"})")})}));
    auto c = co_await h.run(make_model(model::SaaS::Copilot, s.url()), hello(true));
    EXPECT_EQ(c.choices.at(0).message.content, "ok");
    EXPECT_EQ(s.requests().size(), 3u);
    EXPECT_EQ(s.requests().at(1).target, "/copilot_internal/v2/token");
    EXPECT_EQ(s.requests().at(1).header("Authorization"), "Bearer gh-1");
    EXPECT_EQ(s.requests().at(2).header("Authorization"), "Bearer new");
    EXPECT_EQ((co_await oauth::copilot::load_credentials()).copilot_token, "new");
  });
  EXPECT_EQ(h.waits, (std::vector<std::int64_t>{1000}));
  EXPECT_EQ(h.deltas, (std::vector<std::string>{"ok"}));
  // The renewed login was written as a credential file: 0600 in a 0700 directory.
  namespace fs = std::filesystem;
  fs::path file = oauth::copilot::get_credentials_path_for_workspace_root(h.home.path());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
}

// A 401 whose renewal fails goes on to the interactive login only when the caller allows one; either way the
// renewal is tried once and, with no new token to try, the call fails on that first 401 (no retry).
TEST(CopilotTransport, FailedRenewalAndLoginAfter401) {
  for (bool interactive : {true, false}) {
    Harness h;
    CopilotSettingsGuard guard;
    support::LogFile log(h.home.path() + "/log.jsonl");
    store_copilot(kFarFuture, "old");
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      oauth::copilot::settings().github_api_base = s.url();
      oauth::copilot::settings().github_web_base = s.url();
      s.push_for("/copilot_internal/v2/token", FakeReply::text(500, "down"));
      s.push_for("/login/device/code", FakeReply::text(503, "no logins today"));
      s.set_default(FakeReply::text(401, "expired"));
      auto o = h.options();
      o.logger = log.logger();
      o.allow_interactive_login = interactive;
      auto f = co_await h.failing(make_model(model::SaaS::Copilot, s.url()), hello(), o);
      EXPECT_EQ(f.code, 401);
      if (interactive)
        EXPECT_TRUE(f.body.starts_with("Copilot re-login failed: ")) << f.body;
      else
        EXPECT_EQ(f.body, "expired");
      std::size_t token_requests = 0, chat_requests = 0, login_requests = 0;
      for (const auto& r : s.requests()) {
        if (r.target == "/login/device/code")
          ++login_requests;
        else
          ++(r.target == "/copilot_internal/v2/token" ? token_requests : chat_requests);
      }
      EXPECT_EQ(token_requests, 1u);
      EXPECT_EQ(chat_requests, 1u);
      EXPECT_EQ(login_requests, interactive ? 1u : 0u);
    });
    std::vector<std::string> copilot_lines;  // the Info and Error records, in order
    for (const auto& l : log.lines())
      if (l.rfind("Debug: ", 0) != 0) copilot_lines.push_back(l);
    std::vector<std::string> expected{"Info: Received 401, attempting to refresh Copilot token"};
    if (interactive) {
      expected.push_back("Info: Copilot refresh failed, triggering re-login flow");
      expected.push_back("Error: Copilot re-login failed");
    }
    EXPECT_EQ(copilot_lines, expected);
    if (interactive) {
      for (const auto& r : log.records())
        if (r.at("msg") == "Copilot re-login failed") EXPECT_FALSE(r.at("error").as_string().empty());
    }
    EXPECT_EQ(log.raw().find("\"old\""), std::string::npos);
  }
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
