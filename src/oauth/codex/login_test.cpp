#include "oauth/codex/login.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "oauth/browser.hpp"
#include "platform/digest.hpp"
#include "support/fake_http.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "trelmont/spawn/spawn.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace oauth::codex {
namespace {

namespace json = platform::json;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

bool is_base64url(const std::string& s) {
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

TEST(CodexLogin, PkcePairAndState) {
  PkcePair p = generate_pkce();
  EXPECT_EQ(p.verifier.size(), 86u);
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_TRUE(is_base64url(p.verifier) && is_base64url(p.challenge));
  EXPECT_EQ(p.challenge, platform::digest::base64url_encode(platform::digest::sha256(p.verifier)));
  std::string s1 = generate_state(), s2 = generate_state();
  EXPECT_EQ(s1.size(), 43u);
  EXPECT_TRUE(is_base64url(s1));
  EXPECT_NE(s1, s2);
  EXPECT_EQ(strip_padding("a=b=="), "ab");
}

TEST(CodexLogin, UrlEncodingAndDecoding) {
  EXPECT_EQ(url_encode("aZ09-._~ /\xC3\xA9\xF0\x9F\x98\x80"), "aZ09-._~%20%2F%C3%A9%F0%9F%98%80");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a+b%20c", "a b c"}, {"%41%c3%a9", "A\xC3\xA9"}, {"%zz", "%zz"},    {"x%4", "x%4"}, {"x%", "x%"},
      {"%4+", "%4 "},       {"%FF", "\xEF\xBF\xBD"},    {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(CodexLogin, QueryStrings) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(parse_query_string("code=abc&state=x%2By"), (Map{{"code", "abc"}, {"state", "x+y"}}));
  EXPECT_EQ(parse_query_string("state=a+b"), (Map{{"state", "a b"}}));
  EXPECT_EQ(parse_query_string("a=1&a=2"), (Map{{"a", "2"}}));
  EXPECT_EQ(parse_query_string("flag&x=1=2"), Map{});
  EXPECT_EQ(parse_query_string("a="), (Map{{"a", ""}}));
  EXPECT_EQ(parse_query_string(""), Map{});
}

TEST(CodexLogin, AuthorizeUrlListsItsNinePairsInOrder) {
  auto saved = settings();
  settings().issuer = "https://auth.example";
  settings().client_id = "app_client";
  settings().redirect_uri = "http://localhost:1455/auth/callback";
  std::string url = build_authorize_url({"v", "chal"}, "st");
  settings() = saved;
  EXPECT_EQ(url,
            "https://auth.example/oauth/authorize?response_type=code&client_id=app_client&redirect_uri="
            "http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile%20email%20offline_access&"
            "code_challenge=chal&code_challenge_method=S256&state=st&id_token_add_organizations=true&"
            "codex_cli_simplified_flow=true");
}

std::string jwt(const json::value& payload) {
  return "e30." + platform::digest::base64url_encode(json::write(payload)) + ".sig";
}

json::value claims(bool email = true, bool ns = true, bool account = true, bool plan = true) {
  json::object auth;
  if (account) auth["chatgpt_account_id"] = "acct-7";
  if (plan) auth["chatgpt_plan_type"] = "plus";
  json::object payload;
  if (email) payload["email"] = "a@example.com";
  if (ns) payload["https://api.openai.com/auth"] = auth;
  return payload;
}

TEST(CodexLogin, TokenClaims) {
  TokenClaims c = extract_token_claims(jwt(claims()));
  EXPECT_EQ(c.email, "a@example.com");
  EXPECT_EQ(c.chatgpt_account_id, "acct-7");
  EXPECT_EQ(c.chatgpt_plan_type, "plus");
  struct Case {
    std::string token, message;
  };
  const Case cases[] = {
      {"only.two", "Invalid JWT format"},
      {"a.b.c.d", "Invalid JWT format"},
      {"e30.!!!.x", "Base64 decode failed: invalid base64url text"},
      {jwt(json::value("text")), "Invalid token"},
      {jwt(claims(true, false)), "Invalid auth claims"},
      {jwt(claims(false)), "No email found in token claims"},
      {jwt(claims(true, true, false)), "No chatgpt account id found in auth claims"},
      {jwt(claims(true, true, true, false)), "No chatgpt plan type found in auth claims"},
  };
  for (const auto& c2 : cases) {
    try {
      extract_token_claims(c2.token);
      ADD_FAILURE() << c2.token;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.message(), c2.message);
    }
  }
  EXPECT_THROW(extract_token_claims("e30." + platform::digest::base64url_encode("{nope") + ".x"), ParseError);
}

TEST(CodexLogin, TokenResponseDecoding) {
  EXPECT_EQ(
      TokenResponse::from_json(json::parse(R"({"id_token":"i","access_token":"a","refresh_token":"r"})"))
          .refresh_token,
      "r");
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "TokenResponse: expected object"},
      {R"({"access_token":"a","refresh_token":"r"})", "TokenResponse: missing 'id_token'"},
      {R"({"id_token":"i","access_token":1,"refresh_token":"r"})", "TokenResponse: missing 'access_token'"},
      {R"({"id_token":"i","access_token":"a"})", "TokenResponse: missing 'refresh_token'"}};
  for (const auto& c : cases) {
    try {
      TokenResponse::from_json(json::parse(c.body));
      ADD_FAILURE() << c.body;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The stored login: written in member order and read back unchanged; a present member of the wrong type is
// reported before a missing one, and missing members in the order refreshToken, idToken, accountId,
// accessToken.
TEST(CodexLogin, StoredCredentialsForm) {
  constexpr std::string_view kStored =
      R"({"idToken":"i","accessToken":"a","refreshToken":"r","accountId":"c"})";
  const Credentials stored = Credentials::from_json(json::parse(kStored));
  EXPECT_EQ(stored, (Credentials{"i", "a", "r", "c"}));
  EXPECT_EQ(json::write(stored.to_json()), kStored);
  struct Case {
    const char* body;
    const char* pointer;
    const char* message;
  };
  const Case cases[] = {
      {"[]", "", "Expected object to deserialize Credentials"},
      {"{}", "", "Missing field refreshToken"},
      {R"({"refreshToken":"r","accessToken":"a"})", "", "Missing field idToken"},
      {R"({"refreshToken":"r","idToken":"i","accessToken":"a"})", "", "Missing field accountId"},
      {R"({"refreshToken":"r","idToken":"i","accountId":"c"})", "", "Missing field accessToken"},
      {R"({"accessToken":1})", "/accessToken", "String::from_json: expected string"},
      {R"({"idToken":"i","accountId":null,"refreshToken":2})", "/refreshToken",
       "String::from_json: expected string"}};
  for (const auto& c : cases) {
    try {
      Credentials::from_json(json::parse(c.body));
      ADD_FAILURE() << c.body;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.pointer(), c.pointer) << c.body;
      EXPECT_EQ(e.message(), c.message) << c.body;
    }
  }
}

// The browser: given the authorize URL, it requests the callback with the query the scenario builds from
// the URL's state, and records the page it was answered.
struct Browser {
  std::string url, status, page;
};

struct Scenario {
  const char* name;
  std::function<std::string(const std::string& state)> query;  // empty: no callback at all
  FakeReply token_reply;
  int page_status;
  std::string page_part;
  std::string error;  // "" for success
};

TEST(CodexSignIn, ThroughTheCallbackListener) {
  const std::string id_token = jwt(claims());
  const Scenario scenarios[] = {
      {"success", [](const std::string& s) { return "code=the-code&state=" + s; },
       FakeReply::json(200, json::parse(R"({"id_token":")" + id_token +
                                        R"(","access_token":"at","refresh_token":"rt"})")),
       200, "<h1>Login Successful!</h1>", ""},
      {"state mismatch",
       [](const std::string&) { return std::string("code=c&state=wrong"); },
       {},
       400,
       "<h1>State mismatch</h1>",
       "State mismatch"},
      {"second question mark",
       [](const std::string& s) { return "code=c?state=" + s; },
       {},
       400,
       "<h1>State mismatch</h1>",
       "State mismatch"},
      {"provider error",
       [](const std::string& s) { return "error=access_denied%3Cb%3E&code=c&state=" + s; },
       {},
       400,
       "<h1>Login failed</h1><p>access_denied&lt;b&gt;</p>",
       "OAuth error: access_denied<b>"},
      {"missing code",
       [](const std::string& s) { return "state=" + s; },
       {},
       400,
       "<h1>Missing authorization code</h1>",
       "Missing authorization code"},
      {"exchange refused", [](const std::string& s) { return "code=c&state=" + s; },
       FakeReply::text(400, "bad <code>"), 500,
       "<h1>Token exchange failed</h1><p>Token exchange failed: 400 - bad &lt;code&gt;</p>",
       "Token exchange failed: 400 - bad <code>"},
      {"timeout", nullptr, {}, 0, "", "Login timeout"},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    testsupport::TempDir home;
    auto saved = settings();
    auto saved_opener = browser_opener();
    const int port = testsupport::free_port();
    Browser browser;
    platform::block_on([&]() -> Task<void> {
      FakeHttpServer token;
      settings().issuer = token.url();
      settings().client_id = "app_test";
      settings().callback_port = port;
      settings().redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback";
      settings().login_timeout_ms = sc.query ? 20000 : 300;
      token.push_for("/oauth/token", sc.token_reply);
      platform::TaskGroup browsers;
      browser_opener() = [&](std::string url) -> Task<bool> {
        browser.url = url;
        if (!sc.query) co_return true;
        std::string state = parse_query_string(url.substr(url.find('?') + 1)).at("state");
        std::string callback = settings().redirect_uri + "?" + sc.query(state);
        browsers.spawn([](std::string target, Browser& b) -> Task<void> {
          co_await platform::sleep_ms(50);  // the listener starts after the browser was asked
          auto r =
              co_await trelmont::spawn::spawn("curl", {"-s", "-w", "\n%{http_code}", target}, {.stdin = ""});
          auto nl = r.stdout.rfind('\n');
          b.page = r.stdout.substr(0, nl);
          b.status = r.stdout.substr(nl + 1);
        }(callback, browser));
        co_return true;
      };
      std::string failure;
      std::optional<Credentials> creds;
      try {
        creds = co_await start_oauth_flow_for_workspace_root(home.path());
      } catch (const OAuthError& e) {
        failure = e.message();
      }
      co_await browsers.wait();
      EXPECT_EQ(failure, sc.error);
      if (sc.query) {
        EXPECT_EQ(browser.status, std::to_string(sc.page_status));
        EXPECT_NE(browser.page.find(sc.page_part), std::string::npos) << browser.page;
      }
      std::string cred_file = home.path() + "/.ostrane/products/tarnwick/credentials/codex-credentials.json";
      if (sc.error.empty()) {
        EXPECT_TRUE(creds);
        if (!creds) co_return;
        EXPECT_EQ(*creds, (Credentials{id_token, "at", "rt", "acct-7"}));
        EXPECT_EQ(testsupport::read_file(cred_file), json::write(creds->to_json()));
        const auto& req = token.requests().at(0);
        EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
        auto form = parse_query_string(req.body);
        EXPECT_EQ(req.body.rfind("grant_type=authorization_code&code=the-code&redirect_uri=", 0), 0u);
        EXPECT_EQ(form.at("client_id"), "app_test");
        // The verifier sent belongs to the challenge of the authorize URL.
        std::string challenge =
            parse_query_string(browser.url.substr(browser.url.find('?') + 1)).at("code_challenge");
        EXPECT_EQ(platform::digest::base64url_encode(platform::digest::sha256(form.at("code_verifier"))),
                  challenge);
      } else {
        EXPECT_FALSE(std::filesystem::exists(cred_file));
      }
      co_await token.stop();
    }());
    settings() = saved;
    browser_opener() = saved_opener;
    // The listener is gone: the port can be bound again.
    EXPECT_NO_THROW(internal::httpx::Server("127.0.0.1", port));
  }
}

TEST(CodexSignIn, BusyPortIsReportedClearly) {
  auto saved = settings();
  auto saved_opener = browser_opener();
  browser_opener() = [](std::string) -> Task<bool> { co_return false; };
  internal::httpx::Server occupant("127.0.0.1", 0);
  settings().callback_port = occupant.port();
  testsupport::TempDir home;
  try {
    platform::block_on(start_oauth_flow_for_workspace_root(home.path()));
    ADD_FAILURE() << "the sign-in went on";
  } catch (const platform::Failure& e) {
    EXPECT_NE(e.message().find("Cannot listen on 127.0.0.1:" + std::to_string(occupant.port())),
              std::string::npos)
        << e.message();
  }
  settings() = saved;
  browser_opener() = saved_opener;
}

}  // namespace
}  // namespace oauth::codex
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
