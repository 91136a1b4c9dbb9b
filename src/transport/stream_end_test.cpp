// A streamed model reply counts only once its protocol's end marker arrived; a cut or foreign body fails the
// attempt (and is retried), and a whole JSON completion to a streamed request is read as one completion.
// Also: the front door's time-out never hides an attempt's own failure, and Anthropic prompt-cache tokens
// count.
#include <gtest/gtest.h>

#include <chrono>

#include "oauth/codex/credentials.hpp"
#include "oauth/copilot/credentials.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "transport/chat.hpp"
#include "transport/transport_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
namespace {

namespace json = platform::json;
using platform::Task;
using support::with_fake_server;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

using harness::chunk;

// A model for the fake provider at `base_url`, with the OAuth providers' access token and account.
model::Model model_of(model::SaaS kind, std::string base_url) {
  auto m = harness::make_model(kind, std::move(base_url));
  m.access_token = "at";
  m.account_id = "acc";
  return m;
}

Request streamed() { return chat_completion("provider-model", {user_message("hi")}, {.stream = true}); }

const char* kCompletion =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}],"created":1,"model":"provider-model"})";

struct Outcome {
  std::string text;  // the content, or "error: " + the error's summary
  std::size_t requests = 0;
};

// Runs one call against a fake provider serving `reply` to every request, with the retry waits skipped.
Outcome call(model::SaaS kind, const FakeReply& reply, ChatOptions options = {}) {
  Outcome out;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(reply);
    options.sleeper = [](std::int64_t) -> Task<void> { co_return; };
    options.codex_origin = s.url();
    try {
      auto c = co_await chat_with_text_deltas(model_of(kind, s.url()), streamed(), options);
      out.text = c.choices.empty() ? "<no choices>" : c.choices.at(0).message.content.value_or("<none>");
    } catch (const std::exception& e) {
      out.text = "error: " + error_summary(e);
    }
    out.requests = s.requests().size();
  });
  return out;
}

// A provider's reply and what the call gives for it.
struct ReplyCase {
  const char* name;
  model::SaaS kind;
  FakeReply reply;
  std::string expected;
};

FakeReply html_page() {
  FakeReply r = FakeReply::text(200, "<html><body>Sign in</body></html>\n");
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return r;
}

TEST(StreamEnd, CutOrForeignStreamsFailAndAreRetried) {
  support::TempHome home;
  platform::block_on(oauth::copilot::save_credentials({"gh", "cop", 4102444800}));
  platform::block_on(
      oauth::codex::save_credentials_for_workspace_root({"id", "at", "rt", "acc"}, home.path()));
  const std::string anthropic_cut = support::sse_events({
      {"message_start",
       R"({"type":"message_start","message":{"id":"m1","model":"claude","usage":{"input_tokens":3}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})"},
  });
  const std::string codex_cut = support::sse_events(
      {{"response.output_text.delta", R"({"type":"response.output_text.delta","delta":"so far"})"}});
  const std::string openai_cut = "data: " + chunk(R"({"role":"assistant","content":"half"})") + "\n\n";
  ReplyCase cases[] = {
      {"anthropic without message_stop", model::SaaS::Anthropic, FakeReply::sse({anthropic_cut}),
       "error: Failure(Anthropic stream ended before message_stop)"},
      {"codex without response.completed", model::SaaS::CodexOAuth, FakeReply::sse({codex_cut}),
       "error: Failure(Codex stream ended before response.completed)"},
      {"openai without [DONE] or finish", model::SaaS::OpenAI, FakeReply::sse({openai_cut}),
       "error: Failure(Model stream ended before [DONE] or a finish reason)"},
      {"openai html page", model::SaaS::OpenAI, html_page(),
       "error: Failure(Model stream ended before [DONE] or a finish reason)"},
      {"copilot html page", model::SaaS::Copilot, html_page(),
       "error: Failure(Model stream ended before [DONE] or a finish reason)"},
  };
  for (const auto& c : cases) {
    auto out = call(c.kind, c.reply);
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_EQ(out.requests, 6u) << c.name;  // retried like any failed attempt
  }
}

TEST(StreamEnd, EndMarkersAndWholeJsonRepliesAreAnswers) {
  support::TempHome home;
  platform::block_on(oauth::copilot::save_credentials({"gh", "cop", 4102444800}));
  ReplyCase cases[] = {
      {"finish reason without [DONE]", model::SaaS::OpenAI,
       FakeReply::sse({"data: " + chunk(R"({"content":"fin"})", "stop") + "\n\n"}), "fin"},
      {"[DONE] without finish reason", model::SaaS::OpenAI,
       FakeReply::sse({support::sse_chunks({chunk(R"({"content":"done"})")})}), "done"},
      {"openai json to a streamed request", model::SaaS::OpenAI,
       FakeReply::json(200, json::parse(kCompletion)), "whole"},
      {"copilot json to a streamed request", model::SaaS::Copilot,
       FakeReply::json(200, json::parse(kCompletion)), "whole"},
      {"anthropic json to a streamed request", model::SaaS::Anthropic,
       FakeReply::json(200, json::parse(R"({"id":"a","type":"message","role":"assistant","model":"c",)"
                                        R"("content":[{"type":"text","text":"whole"}],)"
                                        R"("usage":{"input_tokens":1,"output_tokens":1}})")),
       "whole"},
  };
  for (const auto& c : cases) {
    auto out = call(c.kind, c.reply);
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_EQ(out.requests, 1u) << c.name;
  }
}

// An error object sent after the stream began is the provider's error: its message and type are in the
// failure, and a status it carries decides the retry as the same status would in the reply's head (a
// 400-class one ends the call at once); without one it is a 400 when its type says the request is invalid,
// else a 502, retried.
TEST(StreamEnd, AnErrorInsideTheStreamIsTheProvidersError) {
  support::TempHome home;
  platform::block_on(oauth::copilot::save_credentials({"gh", "cop", 4102444800}));
  platform::block_on(
      oauth::codex::save_credentials_for_workspace_root({"id", "at", "rt", "acc"}, home.path()));
  const std::string begun = "data: " + chunk(R"({"role":"assistant","content":"half"})") + "\n\n";
  const std::string anthropic_start = support::sse_events(
      {{"message_start", R"({"type":"message_start","message":{"id":"m1","model":"claude","usage":{}}})"}});
  struct Case {
    const char* name;
    model::SaaS kind;
    std::string body;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {"chat error with a status code", model::SaaS::OpenAI,
       begun + R"(data: {"error":{"message":"context too long","type":"invalid_request_error","code":400}})"
               "\n\n",
       "error: HTTP 400: context too long (invalid_request_error)", 1},
      {"chat error of an invalid request without a status", model::SaaS::OpenAI,
       begun + R"(data: {"error":{"message":"bad tools","type":"invalid_request_error"}})"
               "\n\n",
       "error: HTTP 400: bad tools (invalid_request_error)", 1},
      {"chat error with a status beside it", model::SaaS::OpenAI,
       R"(data: {"error":{"message":"slow down","type":"rate_limit"},"status":429})"
       "\n\n",
       "error: HTTP 429: slow down (rate_limit)", 6},
      {"chat error with a text code only", model::SaaS::OpenAI,
       begun + R"(data: {"error":{"message":"upstream broke","code":"server_error"}})"
               "\n\n",
       "error: HTTP 502: upstream broke (server_error)", 6},
      {"chat error as a plain text", model::SaaS::OpenAI,
       R"(data: {"error":"gone"})"
       "\n\n",
       "error: HTTP 502: gone", 6},
      {"copilot chat error with a status", model::SaaS::Copilot,
       R"(data: {"error":{"message":"forbidden model","type":"auth","status":"403"}})"
       "\n\n",
       "error: HTTP 403: forbidden model (auth)", 1},
      {"anthropic error event", model::SaaS::Anthropic,
       anthropic_start +
           support::sse_events({{"error", R"({"type":"error","error":{"type":"overloaded_error",)"
                                          R"("message":"Overloaded"}})"}}),
       "error: HTTP 502: Overloaded (overloaded_error)", 6},
      {"anthropic error event with a status", model::SaaS::Anthropic,
       anthropic_start +
           support::sse_events({{"error", R"({"type":"error","error":{"type":"permission_error",)"
                                          R"("message":"denied","status":403}})"}}),
       "error: HTTP 403: denied (permission_error)", 1},
      {"responses failed event", model::SaaS::CodexOAuth,
       support::sse_events({{"response.failed", R"({"type":"response.failed","response":{"error":)"
                                                R"({"code":"invalid_prompt","message":"bad prompt"}}})"}}),
       "error: HTTP 400: bad prompt (invalid_prompt)", 1},
      {"responses error event with a status code", model::SaaS::CodexOAuth,
       support::sse_events({{"error", R"({"type":"error","code":"400","message":"too long"})"}}),
       "error: HTTP 400: too long", 1},
  };
  for (const auto& c : cases) {
    auto out = call(c.kind, FakeReply::sse({c.body}));
    EXPECT_EQ(out.text, c.expected) << c.name;
    EXPECT_EQ(out.requests, c.requests) << c.name;
  }
}

TEST(StreamEnd, AnthropicPromptTokensIncludeTheCache) {
  support::TempHome home;
  const std::string body = support::sse_events({
      {"message_start",
       R"({"type":"message_start","message":{"id":"m1","model":"claude","usage":{"input_tokens":10,)"
       R"("cache_creation_input_tokens":200,"cache_read_input_tokens":3000,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  });
  std::optional<CompletionUsage> usage;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.set_default(FakeReply::sse({body}));
    auto c = co_await chat(model_of(model::SaaS::Anthropic, s.url()), streamed());
    usage = c.usage;
  });
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->prompt_tokens, 3210);
  EXPECT_EQ(usage->completion_tokens, 5);
  EXPECT_EQ(usage->total_tokens, 3215);
}

TEST(FrontDoorTimeout, AnAttemptsOwnFailureIsNotWaitedOut) {
  support::TempHome home;
  for (int status : {400, 401, 403}) {
    ChatOptions o;
    // A time-out only a hung run reaches: an answer that came before it did not wait it out.
    o.timeout_ms = testsupport::kLoadedMachineBoundMs;
    auto started = std::chrono::steady_clock::now();
    auto out = call(model::SaaS::OpenAI, FakeReply::text(status, "refused"), o);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_EQ(out.text, "error: HTTP " + std::to_string(status) + ": refused");
    EXPECT_LT(ms, testsupport::kLoadedMachineBoundMs) << status << ": waited out the time-out";
  }
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
