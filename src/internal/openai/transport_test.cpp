// The model transports through the platform HTTP client against a loopback fake provider that speaks each
// provider's wire format: Chat Completions, Anthropic's native event stream and the Codex Responses stream.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "internal/openai/chat.hpp"
#include "internal/openai/openai_route.hpp"
#include "internal/openai/uri.hpp"
#include "oauth/browser.hpp"
#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"
#include "platform/http_client.hpp"
#include "support/provider_env.hpp"

namespace internal::openai {
namespace {

namespace json = platform::json;
using platform::Task;
using support::with_fake_server;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

model::Model make_model(model::SaaS kind, std::string base_url) {
  model::Model::Args a;
  a.api_key = "sk-secret";
  a.base_url = std::move(base_url);
  a.name = "m";
  a.model_name = "provider-model";
  a.model_type = model::Type{kind};
  return model::Model::make(a);
}

Request hello(std::optional<bool> stream = std::nullopt) {
  return chat_completion("provider-model", {system_message("be brief"), user_message("hi")},
                         {.stream = stream});
}

const char* kCompletion =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"created":1,"model":"provider-model"})";

std::string chunk(const std::string& delta_json) {
  return R"({"id":"s","created":1,"model":"m","choices":[{"index":0,"delta":)" + delta_json + "}]}";
}

// Header names of a captured request after Host, in order (the client adds Content-Length last).
std::vector<std::string> header_names(const testsupport::CapturedRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "Content-Length") out.push_back(k);
  return out;
}

struct Failure {
  int code = 0;
  std::string body;
  std::string text;  // the generic text of a non-HttpError
};

// One test's surroundings: a temporary HOME, the waits the retry policy asked for (slept scaled, 1 ms per
// second), the text deltas received with their arrival times.
struct Harness {
  support::TempHome home;
  std::vector<std::int64_t> waits;
  std::vector<std::string> deltas;
  std::vector<std::chrono::steady_clock::time_point> delta_times;

  ChatOptions options() {
    ChatOptions o;
    o.sleeper = [this](std::int64_t ms) -> Task<void> {
      waits.push_back(ms);
      co_await platform::sleep_ms(ms / 1000);
    };
    o.on_text_delta = [this](std::string_view d) {
      deltas.emplace_back(d);
      delta_times.push_back(std::chrono::steady_clock::now());
    };
    return o;
  }
  Task<ChatCompletion> run(const model::Model& m, const Request& r) { return run(m, r, options()); }
  Task<ChatCompletion> run(const model::Model& m, const Request& r, ChatOptions o) {
    co_return co_await chat_with_text_deltas(m, r, std::move(o));
  }
  Task<Failure> failing(const model::Model& m, const Request& r) { return failing(m, r, options()); }
  Task<Failure> failing(const model::Model& m, const Request& r, ChatOptions o) {
    Failure f;
    try {
      co_await chat_with_text_deltas(m, r, std::move(o));
      f.text = "<no failure>";
    } catch (const HttpError& e) {
      f.code = e.code();
      f.body = e.body();
    } catch (const std::exception& e) {
      f.text = platform::error_text(e);
    }
    co_return f;
  }
};

// ---- OpenAI-compatible ----

TEST(OpenAiTransport, DirectRouteHeadersAndWholeReply) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(FakeReply::json(200, json::parse(kCompletion)));
    auto c = co_await h.run(make_model(model::SaaS::Qwen, s.url() + "/v1"), hello());
    EXPECT_EQ(c.choices.at(0).message.content, "hello");
    EXPECT_EQ(s.requests().size(), 1u);
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"Authorization", "Content-Type", "Connection", "User-Agent"}));
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-secret");
    EXPECT_EQ(r.header("User-Agent"), "tarnwick");
    EXPECT_EQ(r.body, json::write(hello().to_json()));
  });
}

TEST(OpenAiTransport, ReadsTheStreamLineByLineAsItArrives) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // Lines split across network writes; the second half arrives 150 ms after the first delta.
    std::string first =
        ": keep-alive\nevent: message\n\ndata: " + chunk(R"({"role":"assistant","content":"Hel"})") +
        "\n\ndata: " + chunk(R"({"content":" "})") + "\n\n";
    std::string rest = "data: " + chunk(R"({"content":"lo"},"finish_reason":"stop")") +
                       "\n\ndata: [DONE]\n\ndata: not json after done\n";
    auto reply = FakeReply::sse(support::pieces(first, 9));
    reply.events.push_back({150, rest.substr(0, 20)});
    reply.events.push_back({0, rest.substr(20)});
    s.push(reply);
    auto c = co_await h.run(make_model(model::SaaS::OpenAI, s.url()), hello(true));
    EXPECT_EQ(c.choices.at(0).message.content, "Hel lo");
    EXPECT_EQ(c.choices.at(0).finish_reason, ChatCompletionChoiceFinishReason::Stop);
  });
  ASSERT_EQ(h.deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_GE(h.delta_times[1] - h.delta_times[0], std::chrono::milliseconds(100));
}

TEST(OpenAiTransport, RetryRules) {
  struct Case {
    int status;
    std::size_t requests;
    std::vector<std::int64_t> waits;
  } cases[] = {
      {500, 6, {1000, 2000, 4000, 8000, 16000}},
      {400, 1, {}},
      {404, 1, {}},
      {429, 6, {1000, 2000, 4000, 8000, 16000}},
      {401, 6, {1000, 2000, 4000, 8000, 16000}},
  };
  for (const auto& c : cases) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(FakeReply::text(c.status, "  nope\n"));
      auto f = co_await h.failing(make_model(model::SaaS::OpenAI, s.url()), hello());
      EXPECT_EQ(f.code, c.status);
      EXPECT_EQ(f.body, "  nope\n");
      EXPECT_EQ(s.requests().size(), c.requests) << c.status;
    });
    EXPECT_EQ(h.waits, c.waits) << c.status;
  }
}

TEST(OpenAiTransport, RetriesUnreadableRepliesAndRecovers) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(FakeReply::text(500, "down"));
    s.push(FakeReply::text(200, "{not a completion}"));
    s.push(FakeReply::text(200, "\xff\xfe"));
    s.push(FakeReply::json(200, json::parse(kCompletion)));
    auto c = co_await h.run(make_model(model::SaaS::Kimi, s.url()), hello());
    EXPECT_EQ(c.id, "c1");
    EXPECT_EQ(s.requests().size(), 4u);
  });
}

TEST(OpenAiTransport, ExtraBodyFieldsGoLastAndOnlyToOpenAiCompatible) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(FakeReply::json(200, json::parse(kCompletion)));
    auto o = h.options();
    o.extra_body["model"] = "override";
    o.extra_body["provider"] = json::object{{"order", "x"}};
    co_await h.run(make_model(model::SaaS::KimiCoding, s.url()), hello(), o);
    const auto& body = s.requests().at(0).body;
    EXPECT_EQ(body.substr(0, 20), R"({"model":"override",)");
    EXPECT_TRUE(body.ends_with(R"("provider":{"order":"x"}})")) << body;
  });
}

TEST(OpenAiTransport, ConnectionFailuresAreRetriedAndNamed) {
  Harness h;
  // A port that was just free: nothing listens on it.
  int port = 0;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    port = s.port();
    co_return;
  });
  with_fake_server([&](FakeHttpServer&) -> Task<void> {
    auto f = co_await h.failing(make_model(model::SaaS::OpenAI, "http://127.0.0.1:" + std::to_string(port)),
                                hello());
    EXPECT_EQ(f.code, 0);
    EXPECT_NE(f.text.find("connecting to 127.0.0.1:" + std::to_string(port) + " failed"), std::string::npos)
        << f.text;
  });
  EXPECT_EQ(h.waits.size(), 5u);
}

// The platform connector's own bounds end an attempt with a connection error (retried), never with the front
// door's 408.
TEST(OpenAiTransport, ConnectorBoundsAreConnectionErrors) {
  struct Case {
    FakeReply reply;
    std::string text;
  } cases[] = {
      {FakeReply::hang(), "request to http://127.0.0.1:<port> timed out"},
      {FakeReply::sse({"data: " + chunk(R"({"content":"a"})") + "\n", "data: [DONE]\n"}, 400),
       "reading the response from http://127.0.0.1:<port> timed out after 60ms"},
  };
  for (auto& c : cases) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(c.reply);
      auto o = h.options();
      o.connector = default_connector({.connect_timeout_ms = 1000, .read_timeout_ms = 60});
      auto f = co_await h.failing(make_model(model::SaaS::OpenAI, s.url()), hello(true), o);
      auto expected = c.text.replace(c.text.find("<port>"), 6, std::to_string(s.port()));
      EXPECT_EQ(f.text, expected);
      EXPECT_EQ(s.requests().size(), 6u);
    });
  }
}

TEST(OpenAiRoute, GatewayAndDirectRoutes) {
  auto m = make_model(model::SaaS::OpenAI, "https://api.example.com/brackwell/v1");
  auto direct = openai_chat_route_for_model(m, std::nullopt);
  EXPECT_EQ(direct.url, "https://api.example.com/brackwell/v1/chat/completions");
  EXPECT_TRUE(direct.via_portavel);
  EXPECT_EQ(direct.headers[0].second, "Bearer sk-secret");
  EXPECT_FALSE(openai_chat_route_for_model(make_model(model::SaaS::OpenAI, "https://h/v1"), std::nullopt)
                   .via_portavel);
}

// A suite whose status file names the gateway; the test runs with the suite root as working directory.
struct Suite {
  std::string root;
  explicit Suite(const std::string& home) : root(home + "/suite") {}
  void status(const std::string& base_url) const {
    support::write_file(
        root + "/.ostrane/suite-status.json",
        R"({"contract":"ostrane.status.v2","service":"portavel","manifest":{"contract":"ostrane.service.v1",)"
        R"("service":"portavel","baseUrl":")" +
            base_url + R"("}})");
  }
};

TEST(OpenAiGateway, SuiteGatewayTakesEveryRequestWithoutTheKey) {
  Harness h;
  Suite suite(h.home.path());
  support::LogFile log(h.home.path() + "/log.jsonl");
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    suite.status(s.url());
    support::WorkingDirectory cwd(suite.root);
    s.set_default(FakeReply::sse({support::sse_chunks({chunk(R"({"content":"via gateway"})")})}));
    auto o = h.options();
    o.logger = log.logger();
    // The model's own base URL is never contacted (nothing listens on port 9).
    auto c = co_await h.run(make_model(model::SaaS::OpenAI, "http://127.0.0.1:9/v1"), hello(), o);
    EXPECT_EQ(c.choices.at(0).message.content, "via gateway");
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/brackwell/v1/chat/completions");
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(json::parse(r.body).at("stream"), true);
  });
  auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].at("msg"), "RequestSent");
  EXPECT_EQ(records[0].at("route").at("via_portavel"), true);
  EXPECT_EQ(log.raw().find("sk-secret"), std::string::npos) << "the API key reached the log";
}

TEST(OpenAiGateway, GatewayOffLoopbackIsRefusedWithAWarning) {
  Harness h;
  Suite suite(h.home.path());
  support::LogFile log(h.home.path() + "/log.jsonl");
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    suite.status("http://10.20.30.40:4000");
    support::WorkingDirectory cwd(suite.root);
    s.set_default(FakeReply::json(200, json::parse(kCompletion)));
    auto o = h.options();
    o.logger = log.logger();
    co_await h.run(make_model(model::SaaS::OpenAI, s.url() + "/v1"), hello(), o);
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-secret");
  });
  auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].at("level"), "Warn");
  EXPECT_EQ(records[0].at("msg"), "Ignoring model gateway that is not on a loopback address");
  EXPECT_EQ(records[0].at("base_url"), "http://10.20.30.40:4000");
}

TEST(Uri, Parse) {
  auto u = Uri::parse("https://h:8443");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.authority, "h:8443");
  EXPECT_EQ(u.path, "/");
  EXPECT_EQ(Uri::parse("http://h/v1//chat?x=1#f").path, "/v1//chat?x=1#f");
  EXPECT_THROW(Uri::parse("h/v1"), InvalidUri);
}

// ---- front door ----

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(FrontDoor, TimeoutGives408StopsAttemptsAndClosesTheConnection) {
  Harness h;
  platform::block_on(platform::sleep_ms(1));  // the loop's own descriptors exist before counting
  const auto before = open_descriptors();
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(FakeReply::hang());
    auto o = h.options();
    o.timeout_ms = 50;
    auto start = std::chrono::steady_clock::now();
    auto f = co_await h.failing(make_model(model::SaaS::OpenAI, s.url()), hello(), o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(f.code, 408);
    EXPECT_EQ(f.body, "Model request timed out after 50ms");
    co_await platform::sleep_ms(40);
    EXPECT_EQ(s.requests().size(), 1u);
  });
  EXPECT_EQ(open_descriptors(), before);
}

TEST(FrontDoor, NonPositiveTimeoutMeansNoLimit) {
  for (int t : {0, -5}) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      auto reply = FakeReply::json(200, json::parse(kCompletion));
      reply.delay_ms = 30;
      s.push(reply);
      auto o = h.options();
      o.timeout_ms = t;
      EXPECT_EQ((co_await h.run(make_model(model::SaaS::OpenAI, s.url()), hello(), o)).id, "c1");
    });
  }
}

TEST(ErrorSummary, Forms) {
  EXPECT_EQ(error_summary(HttpError(502, "  \n")), "HTTP 502");
  EXPECT_EQ(error_summary(HttpError(404, " not found\n")), "HTTP 404: not found");
  EXPECT_EQ(error_summary(HttpError(500, std::string(500, 'a'))), "HTTP 500: " + std::string(500, 'a'));
  EXPECT_EQ(error_summary(HttpError(500, std::string(501, 'a'))),
            "HTTP 500: " + std::string(500, 'a') + "...");
  // A surrogate pair across the 500th unit is not split.
  auto s = error_summary(HttpError(500, std::string(499, 'a') + "\xF0\x9F\x98\x80" + "b"));
  EXPECT_EQ(s, "HTTP 500: " + std::string(499, 'a') + "...");
  EXPECT_EQ(error_summary(InvalidUri()), "Quorbel/tarnwick/internal/openai.InvalidUri.InvalidUri");
  EXPECT_EQ(json::write(HttpError(401, "x").to_json()), R"(["HttpError",{"code":401,"body":"x"}])");
  EXPECT_EQ(HttpError(401, "x").text(), "Quorbel/tarnwick/internal/openai.HttpError.HttpError");
}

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
  for (auto [status, requests] : std::initializer_list<std::pair<int, std::size_t>>{{403, 1}, {400, 6}}) {
    Harness h;
    store_copilot(kFarFuture);
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(FakeReply::text(status, "no"));
      EXPECT_EQ((co_await h.failing(make_model(model::SaaS::Copilot, s.url()), hello())).code, status);
      EXPECT_EQ(s.requests().size(), requests);
    });
  }
}

struct CopilotSettingsGuard {
  oauth::copilot::Settings saved = oauth::copilot::settings();
  oauth::BrowserOpener opener =
      std::exchange(oauth::browser_opener(), [](std::string) -> platform::Task<bool> { co_return false; });
  ~CopilotSettingsGuard() {
    oauth::copilot::settings() = saved;
    oauth::browser_opener() = opener;
  }
};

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
// renewal is tried once per call and later 401s are only retried.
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
      EXPECT_EQ(f.body, "expired");
      std::size_t token_requests = 0, chat_requests = 0, login_requests = 0;
      for (const auto& r : s.requests()) {
        if (r.target == "/login/device/code")
          ++login_requests;
        else
          ++(r.target == "/copilot_internal/v2/token" ? token_requests : chat_requests);
      }
      EXPECT_EQ(token_requests, 1u);
      EXPECT_EQ(chat_requests, 6u);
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

// Also keeps the logins from opening a browser.
struct CodexSettingsGuard {
  oauth::codex::Settings saved = oauth::codex::settings();
  oauth::BrowserOpener opener =
      std::exchange(oauth::browser_opener(), [](std::string) -> platform::Task<bool> { co_return false; });
  ~CodexSettingsGuard() {
    oauth::codex::settings() = saved;
    oauth::browser_opener() = opener;
  }
};

// A 401 renews the tokens once through the configured issuer; a later 401 of the same call is only retried.
TEST(CodexTransport, RefreshesTokensOnceAfter401) {
  for (bool second_401 : {false, true}) {
    Harness h;
    CodexSettingsGuard guard;
    support::LogFile log(h.home.path() + "/log.jsonl");
    platform::block_on(
        oauth::codex::save_credentials_for_workspace_root({"id", "old-at", "rt", "acc"}, h.home.path()));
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
      o.logger = log.logger();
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
        EXPECT_EQ(s.requests().size(), 7u);
      } else {
        EXPECT_EQ(f.text, "<no failure>");
        EXPECT_EQ(s.requests().size(), 3u);
      }
    });
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Info: Received 401, attempting to refresh token"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Info: Token refreshed successfully, retrying request"),
              lines.end());
    for (const char* secret : {"old-at", "new-at", "\"rt\"", "rt2"})
      EXPECT_EQ(log.raw().find(secret), std::string::npos) << secret << " reached the log";
  }
}

// A refresh that fails leads to the interactive login only when the caller allows one; here no browser
// answers, so the login times out, its failure is logged and the 401s are retried until the retries are
// spent.
TEST(CodexTransport, FailedRefreshAndLoginAfter401) {
  for (bool interactive : {true, false}) {
    Harness h;
    CodexSettingsGuard guard;
    support::LogFile log(h.home.path() + "/log.jsonl");
    platform::block_on(
        oauth::codex::save_credentials_for_workspace_root({"id", "old-at", "rt", "acc"}, h.home.path()));
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      oauth::codex::settings().issuer = s.url();
      oauth::codex::settings().callback_port = 0;
      oauth::codex::settings().login_timeout_ms = 100;
      s.push_for("/oauth/token", FakeReply::text(500, "down"));
      s.set_default(FakeReply::text(401, "expired"));
      auto o = h.options();
      o.codex_origin = s.url();
      o.logger = log.logger();
      o.allow_interactive_login = interactive;
      auto f = co_await h.failing(make_model(model::SaaS::CodexOAuth, s.url()), hello(), o);
      EXPECT_EQ(f.code, 401);
      EXPECT_EQ(f.body, "API request failed: expired");
      std::size_t token_requests = 0, chat_requests = 0;
      for (const auto& r : s.requests()) ++(r.target == "/oauth/token" ? token_requests : chat_requests);
      EXPECT_EQ(token_requests, 1u);
      EXPECT_EQ(chat_requests, 6u);
    });
    std::vector<std::string> lines;  // the Info and Error records, in order
    for (const auto& l : log.lines())
      if (l.rfind("Debug: ", 0) != 0) lines.push_back(l);
    std::vector<std::string> expected{"Info: Received 401, attempting to refresh token"};
    if (interactive) {
      expected.push_back("Info: Refresh failed, triggering re-login flow");
      expected.push_back("Error: Re-login failed");
    }
    EXPECT_EQ(lines, expected);
    for (const auto& r : log.records())
      if (r.at("msg") == "Re-login failed") EXPECT_FALSE(r.at("error").as_string().empty());
  }
}

// ---- Anthropic ----

TEST(AnthropicTransport, NativeStreamWithToolUse) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto body = support::sse_events({
        {"message_start",
         R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})"},
        {"content_block_start",
         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
        {"ping", R"({"type":"ping"})"},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})"},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"look"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
        {"content_block_start",
         R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})"},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a\"}"}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
        {"content_block_start",
         R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_2","name":"list","input":{}}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":2})"},
        {"message_delta",
         R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":25}})"},
        {"message_stop", R"({"type":"message_stop"})"},
    });
    s.push(FakeReply::sse(support::pieces(body, 64)));
    auto c = co_await h.run(make_model(model::SaaS::Anthropic, s.url()), hello(true));
    EXPECT_EQ(c.id, "msg_1");
    const auto& msg = c.choices.at(0).message;
    EXPECT_EQ(msg.content, "Let me look");
    EXPECT_EQ(msg.tool_calls.size(), 2u);
    if (msg.tool_calls.size() == 2) {
      EXPECT_EQ(msg.tool_calls[0], tool_call("toolu_1", "read", R"({"path":"a"})"));
      EXPECT_EQ(msg.tool_calls[1], tool_call("toolu_2", "list", "{}"));
    }
    EXPECT_EQ(c.choices.at(0).finish_reason, ChatCompletionChoiceFinishReason::ToolCalls);
    EXPECT_TRUE(c.usage && c.usage->total_tokens == 35);
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"x-api-key", "anthropic-version", "Connection", "Content-Type"}));
    EXPECT_EQ(r.header("x-api-key"), "sk-secret");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(json::parse(r.body).at("stream"), true);
  });
  EXPECT_EQ(h.deltas, (std::vector<std::string>{"Let me ", "look"}));
}

TEST(AnthropicTransport, ToolTurnsUseNativeBlocks) {
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(FakeReply::json(
        200,
        json::parse(
            R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"tool_use","id":"t","name":"f","input":{"x":1}}],"model":"claude","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})")));
    auto req = chat_completion(
        "m",
        {system_message("one"), system_message("two"),
         user_message(MessageContent{text_content_part("a"), text_content_part(""), text_content_part("b")}),
         assistant_message("calling", {tool_call("t1", "f", R"({"k":2})"), tool_call("t2", "g")}),
         tool_message("r1", "t1"), tool_message("r2", "t2")},
        {.tools = {tool("f", "d", json::object{{"type", "object"}}, true)}});
    auto o = h.options();
    o.extra_body["ignored"] = true;
    auto c = co_await h.run(make_model(model::SaaS::Anthropic, s.url() + "/"), req, o);
    EXPECT_EQ(c.choices.at(0).message.content, "b");
    EXPECT_EQ(c.choices.at(0).message.tool_calls.at(0).function.arguments, R"({"x":1})");
    EXPECT_EQ(s.requests().at(0).target, "//v1/messages");
    EXPECT_EQ(
        s.requests().at(0).body,
        R"({"model":"provider-model","max_tokens":4096,"messages":[{"role":"user","content":"a\n\nb"},)"
        R"({"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"tool_use","id":"t1","name":"f","input":{"k":2}},{"type":"tool_use","id":"t2","name":"g","input":{}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},{"type":"tool_result","tool_use_id":"t2","content":"r2"}]}],)"
        R"("system":"two","tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}]})");
  });
  EXPECT_TRUE(h.deltas.empty());
}

TEST(AnthropicTransport, RetryRulesAndUndecodableReply) {
  for (auto [status, requests] :
       std::initializer_list<std::pair<int, std::size_t>>{{403, 1}, {400, 6}, {429, 6}}) {
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      s.set_default(FakeReply::text(status, "x"));
      EXPECT_EQ((co_await h.failing(make_model(model::SaaS::Anthropic, s.url()), hello())).code, status);
      EXPECT_EQ(s.requests().size(), requests);
    });
  }
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(FakeReply::json(
        200, json::parse(R"({"id":"m","type":"message","role":"assistant","content":[],"model":"c"})")));
    auto f = co_await h.failing(make_model(model::SaaS::Anthropic, s.url()), hello());
    EXPECT_EQ(f.text, "Missing field usage");
    EXPECT_EQ(s.requests().size(), 6u);
  });
}

}  // namespace
}  // namespace internal::openai
