#include <gtest/gtest.h>

#include "internal/openai/chat.hpp"
#include "internal/openai/openai_route.hpp"
#include "internal/openai/uri.hpp"
#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"
#include "support/provider_script.hpp"

namespace internal::openai {
namespace {

namespace json = platform::json;
using support::ProviderScript;
using support::TempHome;

model::Model make_model(model::SaaS kind, std::string base_url = "http://127.0.0.1:9/v1") {
  model::Model::Args a;
  a.api_key = "sk-secret";
  a.base_url = std::move(base_url);
  a.name = "m";
  a.model_name = "provider-model";
  a.model_type = model::Type{kind};
  return model::Model::make(a);
}

Request hello(std::optional<bool> stream = std::nullopt) {
  return chat_completion("provider-model", {system_message("be brief"), user_message("hi")}, {.stream = stream});
}

const char* kCompletion =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"created":1,"model":"provider-model"})";

struct Harness {
  TempHome home;
  ProviderScript script;
  std::vector<std::int64_t> waits;
  std::vector<std::string> deltas;

  ChatOptions options() {
    ChatOptions o;
    o.connector = script.connector();
    o.sleeper = [this](std::int64_t ms) -> platform::Task<void> {
      waits.push_back(ms);
      co_await platform::sleep_ms(ms / 1000);  // scaled: 1 ms per second of the policy
    };
    o.on_text_delta = [this](std::string_view d) { deltas.emplace_back(d); };
    return o;
  }
  ChatCompletion run(const model::Model& m, const Request& r) {
    return platform::block_on(chat_with_text_deltas(m, r, options()));
  }
  int failing_code(const model::Model& m, const Request& r) {
    try {
      run(m, r);
    } catch (const HttpError& e) {
      last_body = e.body();
      return e.code();
    }
    return 0;
  }
  std::string last_body;
};

TEST(OpenAiTransport, DirectRouteHeadersAndWholeReply) {
  Harness h;
  h.script.push(200, kCompletion);
  auto c = h.run(make_model(model::SaaS::Qwen), hello());
  EXPECT_EQ(c.choices.at(0).message.content, "hello");
  ASSERT_EQ(h.script.calls().size(), 1u);
  const auto& call = h.script.calls()[0];
  EXPECT_EQ(call.origin, "http://127.0.0.1:9");
  EXPECT_EQ(call.path, "/v1/chat/completions");
  EXPECT_EQ(h.script.header(0, "Authorization"), "Bearer sk-secret");
  EXPECT_EQ(json::parse(call.body).as_object().if_contains("stream"), nullptr);
}

TEST(OpenAiTransport, StreamsChunksAndPassesNonBlankDeltas) {
  Harness h;
  h.script.push(200, ": keep-alive\nevent: message\n" +
                         support::sse_chunks({
                             R"({"id":"s","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
                             R"({"id":"s","created":1,"model":"m","choices":[{"index":0,"delta":{"content":" "}}]})",
                             R"({"id":"s","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})",
                         }) +
                         "data: not json after done\n");
  auto c = h.run(make_model(model::SaaS::OpenAI), hello(true));
  EXPECT_EQ(c.choices.at(0).message.content, "Hel lo");
  EXPECT_EQ(h.deltas, (std::vector<std::string>{"Hel", "lo"}));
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
    h.script.push(c.status, "  nope\n");
    EXPECT_EQ(h.failing_code(make_model(model::SaaS::OpenAI), hello()), c.status);
    EXPECT_EQ(h.script.calls().size(), c.requests) << c.status;
    EXPECT_EQ(h.waits, c.waits) << c.status;
    EXPECT_EQ(h.last_body, "  nope\n");
  }
}

TEST(OpenAiTransport, RecoversAfterFailuresAndBadBodies) {
  Harness h;
  h.script.push(500, "down");
  h.script.push(200, "{not a completion}");
  h.script.push(200, kCompletion);
  auto c = h.run(make_model(model::SaaS::Kimi), hello());
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(h.script.calls().size(), 3u);
}

TEST(OpenAiTransport, ExtraBodyFieldsGoLastAndOnlyToOpenAiCompatible) {
  Harness h;
  h.script.push(200, kCompletion);
  auto o = h.options();
  o.extra_body["model"] = "override";
  o.extra_body["provider"] = json::object{{"order", "x"}};
  platform::block_on(chat(make_model(model::SaaS::KimiCoding), hello(), o));
  EXPECT_EQ(h.script.calls()[0].body.substr(0, 20), R"({"model":"override",)");
  EXPECT_NE(h.script.calls()[0].body.find(R"("provider":{"order":"x"}})"), std::string::npos);
}

TEST(OpenAiRoute, GatewayAndDirectRoutes) {
  auto m = make_model(model::SaaS::OpenAI, "https://api.example.com/brackwell/v1");
  auto direct = openai_chat_route_for_model(m, std::nullopt);
  EXPECT_TRUE(direct.via_portavel);
  EXPECT_EQ(direct.headers[0].second, "Bearer sk-secret");
  auto gw = openai_chat_route_for_model(m, "http://127.0.0.1:4000/brackwell/v1/chat/completions");
  EXPECT_TRUE(gw.via_portavel);
  for (const auto& [k, v] : gw.headers) EXPECT_NE(k, "Authorization");
  for (auto [url, loopback] : std::initializer_list<std::pair<const char*, bool>>{
           {"http://127.0.0.1:4000", true}, {"http://localhost", true}, {"http://[::1]:80/x", true},
           {"http://127.1.2.3", true}, {"http://10.0.0.1:4000", false}, {"http://evil.com", false},
           {"http://127.0.0.1.evil.com", false}, {"http://user@127.0.0.1", false}, {"nourl", false}})
    EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

TEST(Uri, Parse) {
  auto u = Uri::parse("https://h:8443");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.authority, "h:8443");
  EXPECT_EQ(u.path, "/");
  EXPECT_EQ(Uri::parse("http://h/v1//chat?x=1#f").path, "/v1//chat?x=1#f");
  EXPECT_THROW(Uri::parse("h/v1"), InvalidUri);
}

TEST(FrontDoor, TimeoutGives408AndStopsAttempts) {
  Harness h;
  h.script.push_silent();
  auto o = h.options();
  o.timeout_ms = 50;
  try {
    platform::block_on(chat(make_model(model::SaaS::OpenAI), hello(), o));
    FAIL() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.code(), 408);
    EXPECT_EQ(e.body(), "Model request timed out after 50ms");
  }
  platform::block_on(platform::sleep_ms(30));
  EXPECT_EQ(h.script.calls().size(), 1u);
}

TEST(FrontDoor, NonPositiveTimeoutMeansNoLimit) {
  for (int t : {0, -5}) {
    Harness h;
    h.script.push(200, kCompletion);
    auto o = h.options();
    o.timeout_ms = t;
    EXPECT_EQ(platform::block_on(chat(make_model(model::SaaS::OpenAI), hello(), o)).id, "c1");
  }
}

TEST(ErrorSummary, Forms) {
  EXPECT_EQ(error_summary(HttpError(502, "  \n")), "HTTP 502");
  EXPECT_EQ(error_summary(HttpError(404, " not found\n")), "HTTP 404: not found");
  EXPECT_EQ(error_summary(HttpError(500, std::string(500, 'a'))), "HTTP 500: " + std::string(500, 'a'));
  EXPECT_EQ(error_summary(HttpError(500, std::string(501, 'a'))), "HTTP 500: " + std::string(500, 'a') + "...");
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

TEST(CopilotTransport, InitiatorHeaderAndToken) {
  Harness h;
  store_copilot(4102444800);  // far future
  h.script.push(200, kCompletion);
  h.run(make_model(model::SaaS::Copilot, "https://copilot.example"), hello());
  h.run(make_model(model::SaaS::Copilot, "https://copilot.example"),
        chat_completion("m", {user_message("a"), assistant_message("b"), user_message("c")}));
  EXPECT_EQ(h.script.header(0, "X-Initiator"), "user");
  EXPECT_EQ(h.script.header(1, "X-Initiator"), "agent");
  EXPECT_EQ(h.script.header(0, "Authorization"), "Bearer cop-1");
  EXPECT_EQ(h.script.header(0, "Editor-Version"), "vscode/1.105.1");
  EXPECT_EQ(h.script.calls()[0].path, "/chat/completions");
}

TEST(CopilotTransport, MissingLoginAndRetryRules) {
  Harness h;
  EXPECT_EQ(h.failing_code(make_model(model::SaaS::Copilot), hello()), 401);
  EXPECT_EQ(h.last_body, "Failed to get Copilot credentials: Quorbel/tarnwick/oauth/copilot.ParseError.ParseError");
  EXPECT_TRUE(h.script.calls().empty());

  store_copilot(4102444800);
  h.script.push(403, "forbidden");
  EXPECT_EQ(h.failing_code(make_model(model::SaaS::Copilot), hello()), 403);
  EXPECT_EQ(h.script.calls().size(), 1u);
  Harness h2;
  store_copilot(4102444800);
  h2.script.push(400, "bad");
  EXPECT_EQ(h2.failing_code(make_model(model::SaaS::Copilot), hello()), 400);
  EXPECT_EQ(h2.script.calls().size(), 6u);
}

TEST(CopilotTransport, RenewsTheTokenOnceAfter401) {
  Harness h;
  store_copilot(4102444800, "old");
  ProviderScript github;
  github.push(200, R"({"token":"new","expires_at":4102444800})");
  oauth::copilot::settings().connector = github.connector();
  h.script.push(401, "expired");
  h.script.push(200, kCompletion);
  h.run(make_model(model::SaaS::Copilot), hello());
  oauth::copilot::settings().connector = nullptr;
  ASSERT_EQ(h.script.calls().size(), 2u);
  EXPECT_EQ(h.script.header(1, "Authorization"), "Bearer new");
  EXPECT_EQ(h.waits, (std::vector<std::int64_t>{1000}));
  EXPECT_EQ(github.header(0, "Authorization"), "Bearer gh-1");
  EXPECT_EQ(platform::block_on(oauth::copilot::load_credentials()).copilot_token, "new");
}

// ---- Codex ----

TEST(CodexTransport, MissingCredentials) {
  Harness h;
  auto m = make_model(model::SaaS::CodexOAuth);
  m.access_token = "at";
  EXPECT_EQ(h.failing_code(m, hello()), 401);
  EXPECT_EQ(h.last_body, "Missing access_token/account_id for CodexOAuth model and no saved credentials found");
  EXPECT_TRUE(h.script.calls().empty());
}

TEST(CodexTransport, StreamsEventsWithStoredLogin) {
  Harness h;
  platform::block_on(oauth::codex::save_credentials_for_workspace_root({"id", "stored-at", "rt", "acc"}, h.home.path()));
  h.script.push(200, support::sse_events({
                         {"response.output_text.delta", R"({"type":"response.output_text.delta","delta":"Hel"})"},
                         {"response.output_text.delta", R"({"type":"response.output_text.delta","delta":" \n"})"},
                         {"response.output_text.delta", R"({"type":"response.output_text.delta","delta":"lo"})"},
                         {"x", R"({"type":"response.output_item.done","item":{"type":"reasoning","id":"r"}})"},
                         {"x", R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}})"},
                         {"response.completed", R"({"type":"response.completed"})"},
                     }));
  auto m = make_model(model::SaaS::CodexOAuth);
  m.access_token = "model-at";
  m.account_id = "model-acc";
  auto c = h.run(m, hello());
  EXPECT_EQ(c.id, "codex-response");
  EXPECT_EQ(c.choices[0].message.content, "Hel \nlo");
  EXPECT_EQ(c.choices[0].finish_reason, ChatCompletionChoiceFinishReason::ToolCalls);
  EXPECT_EQ(h.deltas, (std::vector<std::string>{"Hel", " \n", "lo"}));
  EXPECT_EQ(h.script.header(0, "Authorization"), "Bearer stored-at");
  EXPECT_EQ(h.script.calls()[0].path, "/backend-api/codex/responses");
  auto body = json::parse(h.script.calls()[0].body).as_object();
  EXPECT_EQ(body["instructions"], "be brief");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["store"], false);
  for (const auto& [k, v] : h.script.calls()[0].headers) EXPECT_EQ(v.find("acc"), std::string::npos) << k;
}

TEST(CodexTransport, FailureEventsAndStatuses) {
  struct Case {
    int status;
    std::string body;
    int code;
    std::string message;
    std::size_t requests;
  } cases[] = {
      {200, "data: {\"type\":\"error\",\"message\":\"x\"}\n", 502, "x", 6},
      {200, "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"y\"}}}\n", 502, "y", 6},
      {200, "data: {\"type\":\"error\"}\n", 502, "Codex response stream ended without a completed response", 6},
      {400, "bad", 400, "API request failed: bad", 1},
      {404, "gone", 404, "API request failed: gone", 1},
      {401, "who", 401, "API request failed: who", 6},
  };
  for (const auto& c : cases) {
    Harness h;
    auto m = make_model(model::SaaS::CodexOAuth);
    m.access_token = "at";
    m.account_id = "acc";
    h.script.push(c.status, c.body);
    EXPECT_EQ(h.failing_code(m, hello()), c.code);
    EXPECT_EQ(h.last_body, c.message);
    EXPECT_EQ(h.script.calls().size(), c.requests) << c.body;
  }
}

// ---- Anthropic ----

TEST(AnthropicTransport, NativeStreamWithToolUse) {
  Harness h;
  h.script.push(200, support::sse_events({
      {"message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude","usage":{"input_tokens":10,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"ping", R"({"type":"ping"})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"look"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"},
      {"content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"a\"}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_2","name":"list","input":{}}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":2})"},
      {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":25}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  }));
  auto c = h.run(make_model(model::SaaS::Anthropic, "https://api.anthropic.example"), hello(true));
  EXPECT_EQ(c.id, "msg_1");
  const auto& msg = c.choices.at(0).message;
  EXPECT_EQ(msg.content, "Let me look");
  ASSERT_EQ(msg.tool_calls.size(), 2u);
  EXPECT_EQ(msg.tool_calls[0], tool_call("toolu_1", "read", R"({"path":"a"})"));
  EXPECT_EQ(msg.tool_calls[1], tool_call("toolu_2", "list", "{}"));
  EXPECT_EQ(c.choices[0].finish_reason, ChatCompletionChoiceFinishReason::ToolCalls);
  ASSERT_TRUE(c.usage);
  EXPECT_EQ(c.usage->total_tokens, 35);
  EXPECT_EQ(h.deltas, (std::vector<std::string>{"Let me ", "look"}));
  EXPECT_EQ(h.script.calls()[0].path, "/v1/messages");
  EXPECT_EQ(h.script.header(0, "x-api-key"), "sk-secret");
  EXPECT_EQ(h.script.header(0, "anthropic-version"), "2023-06-01");
}

TEST(AnthropicTransport, ToolTurnsUseNativeBlocks) {
  Harness h;
  h.script.push(200, R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"tool_use","id":"t","name":"f","input":{"x":1}}],"model":"claude","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})");
  auto req = chat_completion(
      "m",
      {system_message("one"), system_message("two"), user_message(MessageContent{text_content_part("a"), text_content_part(""), text_content_part("b")}),
       assistant_message("calling", {tool_call("t1", "f", R"({"k":2})"), tool_call("t2", "g")}),
       tool_message("r1", "t1"), tool_message("r2", "t2")},
      {.tools = {tool("f", "d", json::object{{"type", "object"}}, true)}});
  auto c = h.run(make_model(model::SaaS::Anthropic), req);
  EXPECT_EQ(c.choices[0].message.content, "b");
  EXPECT_EQ(c.choices[0].message.tool_calls.at(0).function.arguments, R"({"x":1})");
  EXPECT_EQ(h.script.calls()[0].body,
            R"({"model":"provider-model","max_tokens":4096,"messages":[{"role":"user","content":"a\n\nb"},)"
            R"({"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"tool_use","id":"t1","name":"f","input":{"k":2}},{"type":"tool_use","id":"t2","name":"g","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},{"type":"tool_result","tool_use_id":"t2","content":"r2"}]}],)"
            R"("system":"two","tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}]})");
  EXPECT_TRUE(h.deltas.empty());
}

TEST(AnthropicTransport, RetryRulesAndUndecodableReply) {
  for (auto [status, requests] : std::initializer_list<std::pair<int, std::size_t>>{{403, 1}, {400, 6}, {429, 6}}) {
    Harness h;
    h.script.push(status, "x");
    EXPECT_EQ(h.failing_code(make_model(model::SaaS::Anthropic), hello()), status);
    EXPECT_EQ(h.script.calls().size(), requests);
  }
  Harness h;
  h.script.push(200, R"({"id":"m","type":"message","role":"assistant","content":[],"model":"c"})");
  EXPECT_THROW(h.run(make_model(model::SaaS::Anthropic), hello()), json::DecodeError);
  EXPECT_EQ(h.script.calls().size(), 6u);
}

}  // namespace
}  // namespace internal::openai
