// The Anthropic Messages transport: the native event stream, tool turns and retry rules.
#include <gtest/gtest.h>

#include "transport/transport_harness.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
namespace {

using namespace transport::harness;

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
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
