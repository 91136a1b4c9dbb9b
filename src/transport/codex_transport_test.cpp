// The Codex Responses transport: the stored login, the event stream, failures, and the refresh after a 401.
#include <gtest/gtest.h>

#include "oauth/codex/credentials.hpp"
#include "transport/transport_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
#include "oauth/browser.hpp"
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
namespace {

using namespace transport::harness;

// ---- Codex ----

std::string codex_stream(const std::vector<std::string>& events) {
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& e : events) named.emplace_back(std::string(json::parse(e).at("type").as_string()), e);
  return support::sse_events(named);
}

TEST(CodexTransport, MissingCredentials) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto m = make_model(model::SaaS::CodexOAuth, s.url());
    m.access_token = "at";
    auto o = h.options();
    o.codex_origin = s.url();
    auto f = co_await h.failing(m, hello(), o);
    EXPECT_EQ(f.code, 401);
    EXPECT_EQ(f.body, "Missing access_token/account_id for CodexOAuth model and no saved credentials found");
    EXPECT_TRUE(s.requests().empty());
  });
}

TEST(CodexTransport, StreamsEventsWithStoredLogin) {
  Harness h;
  platform::block_on(
      oauth::codex::save_credentials_for_workspace_root({"id", "stored-at", "rt", "acc"}, h.home.path()));
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto body = codex_stream({
        R"({"type":"response.created","response":{"id":"r"}})",
        R"({"type":"response.output_text.delta","delta":"Hel"})",
        R"({"type":"response.output_text.delta","delta":" \n"})",
        R"({"type":"response.content_part.delta","delta":{"text":"lo"}})",
        R"({"type":"response.output_item.done","item":{"type":"reasoning","id":"r"}})",
        R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}})",
        R"({"type":"response.completed","response":{"id":"r"}})",
    });
    s.push(
        FakeReply::sse(support::pieces(body + "data: {\"type\":\"error\",\"message\":\"after end\"}\n", 13)));
    auto m = make_model(model::SaaS::CodexOAuth, "https://ignored.example");
    m.access_token = "model-at";
    m.account_id = "model-acc";
    auto o = h.options();
    o.codex_origin = s.url();
    auto c = co_await h.run(m, hello(), o);
    EXPECT_EQ(c.id, "codex-response");
    EXPECT_EQ(c.choices.at(0).message.content, "Hel \nlo");
    EXPECT_EQ(c.choices.at(0).finish_reason, ChatCompletionChoiceFinishReason::ToolCalls);
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/backend-api/codex/responses");
    EXPECT_EQ(header_names(r), (std::vector<std::string>{"Authorization", "Content-Type", "Accept",
                                                         "originator", "User-Agent"}));
    EXPECT_EQ(r.header("Authorization"), "Bearer stored-at");
    EXPECT_EQ(r.header("User-Agent"), "tarnwick/0.1.0");
    for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("acc"), std::string::npos) << k;
    auto sent = json::parse(r.body).as_object();
    EXPECT_EQ(sent["instructions"], "be brief");
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["store"], false);
  });
  EXPECT_EQ(h.deltas, (std::vector<std::string>{"Hel", " \n", "lo"}));
}

TEST(CodexTransport, FailureEventsAndStatuses) {
  struct Case {
    FakeReply reply;
    int code;
    std::string message;
    std::size_t requests;
  } cases[] = {
      {FakeReply::sse({"data: {\"type\":\"error\",\"message\":\"x\"}\n"}), 502, "x", 6},
      {FakeReply::sse(
           {"data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"y\"}}}\n"}),
       502, "y", 6},
      {FakeReply::sse({"data: {\"type\":\"error\"}\n"}), 502,
       "Codex response stream ended without a completed response", 6},
      {FakeReply::text(400, "bad"), 400, "API request failed: bad", 1},
      {FakeReply::text(404, "gone"), 404, "API request failed: gone", 1},
      {FakeReply::text(429, "slow"), 429, "API request failed: slow", 6},
  };
  for (auto& c : cases) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(c.reply);
      auto m = make_model(model::SaaS::CodexOAuth, s.url());
      m.access_token = "at";
      m.account_id = "acc";
      auto o = h.options();
      o.codex_origin = s.url();
      auto f = co_await h.failing(m, hello(), o);
      EXPECT_EQ(f.code, c.code);
      EXPECT_EQ(f.body, c.message);
      EXPECT_EQ(s.requests().size(), c.requests) << c.message;
    });
  }
}

using CodexSettingsGuard = harness::LoginSettingsGuard<oauth::codex::Settings, oauth::codex::settings>;

// The surroundings of the 401 tests: Codex credentials with the access token "old-at" and the refresh token
// "rt" in the temporary HOME, the Codex settings restored afterwards, and a log file for the transport.
struct LoginHarness : Harness {
  CodexSettingsGuard guard;
  support::LogFile log{home.path() + "/log.jsonl"};
  LoginHarness() {
    platform::block_on(
        oauth::codex::save_credentials_for_workspace_root({"id", "old-at", "rt", "acc"}, home.path()));
  }
};

// A 401 renews the tokens once through the configured issuer and the request is sent again with them; a later
// 401 of the same call is its failure (no retry mends it).
TEST(CodexTransport, RefreshesTokensOnceAfter401) {
  for (bool second_401 : {false, true}) {
    LoginHarness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      oauth::codex::settings().issuer = s.url();
      oauth::codex::settings().client_id = "client-under-test";
      s.push_for("/oauth/token",
                 FakeReply::json(200, json::parse(R"({"access_token":"new-at","refresh_token":"rt2"})")));
      s.push_for("/backend-api/codex/responses", FakeReply::text(401, "expired"));
      if (!second_401)
        s.push_for("/backend-api/codex/responses",
                   FakeReply::sse({codex_stream({R"({"type":"response.output_text.delta","delta":"ok"})",
                                                 R"({"type":"response.completed"})"})}));
      s.set_default(FakeReply::text(401, "still expired"));
      auto m = make_model(model::SaaS::CodexOAuth, s.url());
      auto o = h.options();
      o.codex_origin = s.url();
      o.logger = h.log.logger();
      auto f = co_await h.failing(m, hello(), o);
      std::size_t token_requests = 0;
      for (const auto& r : s.requests()) {
        if (r.target != "/oauth/token") continue;
        ++token_requests;
        EXPECT_EQ(json::parse(r.body).at("client_id"), "client-under-test");
        EXPECT_EQ(json::parse(r.body).at("refresh_token"), "rt");
      }
      EXPECT_EQ(token_requests, 1u);
      EXPECT_EQ(s.requests().at(2).header("Authorization"), "Bearer new-at");
      if (second_401) {
        EXPECT_EQ(f.code, 401);
        EXPECT_EQ(f.body, "API request failed: still expired");
        EXPECT_EQ(s.requests().size(), 3u);
      } else {
        EXPECT_EQ(f.text, "<no failure>");
        EXPECT_EQ(s.requests().size(), 3u);
      }
    });
    auto lines = h.log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Info: Received 401, attempting to refresh token"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Info: Token refreshed successfully, retrying request"),
              lines.end());
    for (const char* secret : {"old-at", "new-at", "\"rt\"", "rt2"})
      EXPECT_EQ(h.log.raw().find(secret), std::string::npos) << secret << " reached the log";
  }
}

// A refresh that fails leads to the interactive login only when the caller allows one; here no browser
// answers, so the login times out and its failure is logged. With no new tokens to try, the first 401 is the
// call's failure.
TEST(CodexTransport, FailedRefreshAndLoginAfter401) {
  for (bool interactive : {true, false}) {
    LoginHarness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      oauth::codex::settings().issuer = s.url();
      oauth::codex::settings().callback_port = 0;
      oauth::codex::settings().login_timeout_ms = 100;
      s.push_for("/oauth/token", FakeReply::text(500, "down"));
      s.set_default(FakeReply::text(401, "expired"));
      auto o = h.options();
      o.codex_origin = s.url();
      o.logger = h.log.logger();
      o.allow_interactive_login = interactive;
      auto f = co_await h.failing(make_model(model::SaaS::CodexOAuth, s.url()), hello(), o);
      EXPECT_EQ(f.code, 401);
      if (interactive)
        EXPECT_TRUE(f.body.starts_with("Re-login failed: ")) << f.body;
      else
        EXPECT_EQ(f.body, "API request failed: expired");
      std::size_t token_requests = 0, chat_requests = 0;
      for (const auto& r : s.requests()) ++(r.target == "/oauth/token" ? token_requests : chat_requests);
      EXPECT_EQ(token_requests, 1u);
      EXPECT_EQ(chat_requests, 1u);
    });
    std::vector<std::string> lines;  // the Info and Error records, in order
    for (const auto& l : h.log.lines())
      if (l.rfind("Debug: ", 0) != 0) lines.push_back(l);
    std::vector<std::string> expected{"Info: Received 401, attempting to refresh token"};
    if (interactive) {
      expected.push_back("Info: Refresh failed, triggering re-login flow");
      expected.push_back("Error: Re-login failed");
    }
    EXPECT_EQ(lines, expected);
    for (const auto& r : h.log.records())
      if (r.at("msg") == "Re-login failed") EXPECT_FALSE(r.at("error").as_string().empty());
  }
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
