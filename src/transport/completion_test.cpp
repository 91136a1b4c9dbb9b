#include "transport/completion.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace transport {
namespace {

namespace json = platform::json;

std::string w(const json::value& v) { return json::write(v); }

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const json::DecodeError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(Completion, ReadsNumbersTruncatedAndSaturated) {
  auto c = ChatCompletion::from_json(json::parse(
      R"({"id":"a","choices":[{"index":-3.7,"message":{"role":"tool","content":"x"}},{"message":{}}],"created":1.9e10,"model":"m"})"));
  EXPECT_EQ(c.created, 2147483647);
  EXPECT_EQ(c.choices[0].index, -3);
  EXPECT_EQ(c.choices[1].index, 0);
  EXPECT_EQ(c.choices[0].message.content, "x");
  EXPECT_EQ(w(c.choices[1].message.to_json()), R"({"role":"assistant","tool_calls":[]})");
  auto no_created = ChatCompletion::from_json(json::parse(R"({"id":"a","choices":[],"model":"m"})"));
  EXPECT_EQ(no_created.created, 0);
}

TEST(Completion, ReadersFailWithFixedTexts) {
  struct Case {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[] { ChatCompletionChunk::from_json(json::parse(R"({"id":"a","choices":[],"model":"m"})")); },
       "Missing 'created' field"},
      {[] { ChatCompletionChunkChoice::from_json(json::parse(R"({"delta":{}})")); }, "Missing 'index' field"},
      {[] { ChatCompletionChunkChoice::from_json(json::parse(R"({"index":0})")); }, "Missing 'delta' field"},
      {[] { ChatCompletionChunkChoiceDelta::from_json(json::parse(R"({"role":null})")); },
       "Expected a string"},
      {[] { ChatCompletionChunkChoiceDelta::from_json(json::parse(R"({"tool_calls":null})")); },
       "Array::from_json: expected array"},
      {[] { ChatCompletionChunkChoiceDeltaToolCall::from_json(json::parse(R"({"index":0})")); },
       "Missing 'function' field"},
      {[] { CompletionUsage::from_json(json::parse(R"({"completion_tokens":1,"prompt_tokens":2})")); },
       "Missing 'total_tokens' field"},
      {[] {
         CompletionUsage::from_json(
             json::parse(R"({"completion_tokens":1,"cost":"NaN","prompt_tokens":2,"total_tokens":3})"));
       },
       "Expected 'cost' to be a number"},
      {[] { finish_reason_from_json(json::value("eos")); }, "Unknown finish reason: eos"},
      {[] { service_tier_from_json(json::value("gold")); }, "Unknown service tier: gold"},
      {[] { ChatCompletionMessage::from_json(json::parse(R"({"content":5})")); },
       "String::from_json: expected string"},
      {[] { OpenRouterErrorResponse::from_json(json::parse(R"({"code":1,"message":"m"})")); },
       "Missing 'metadata' field"},
      {[] { OpenRouterErrorResponse::from_json(json::parse(R"({"code":"1","message":"m","metadata":1})")); },
       "Missing 'code' field"},
      {[] { ChatCompletion::from_json(json::parse(R"({"id":"a","model":"m"})")); },
       "Missing 'choices' field"},
      {[] { ChatCompletion::from_json(json::parse(R"([])")); }, "Expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.message);
}

TEST(Completion, DeltaFormsAndNullMembers) {
  auto d = ChatCompletionChunkChoiceDelta::from_json(json::parse(R"({"content":null,"role":"assistant"})"));
  EXPECT_FALSE(d.content);
  EXPECT_EQ(w(d.to_json()), R"({"role":"assistant"})");
  auto tc = ChatCompletionChunkChoiceDeltaToolCall::from_json(json::parse(R"({"index":0,"function":{}})"));
  EXPECT_FALSE(tc.id || tc.function.name || tc.function.arguments);
  EXPECT_FALSE(finish_reason_from_json(json::value("stop")) != ChatCompletionChoiceFinishReason::Stop);
  auto e =
      OpenRouterErrorResponse::from_json(json::parse(R"({"code":4.9e12,"message":"m","metadata":null})"));
  EXPECT_EQ(e.code, 2147483647);
  EXPECT_EQ(w(e.to_json()), R"({"code":2147483647,"message":"m","metadata":null})");
}

TEST(Completion, UsageWriting) {
  CompletionUsage u;
  u.completion_tokens = 2;
  u.prompt_tokens = 3;
  u.total_tokens = 5;
  EXPECT_EQ(w(u.to_json()), R"({"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})");
  u.cost = 0.5;
  EXPECT_EQ(w(u.to_json()), R"({"completion_tokens":2,"cost":0.5,"prompt_tokens":3,"total_tokens":5})");
  u.cost = std::nan("");
  EXPECT_EQ(w(u.to_json()), R"({"completion_tokens":2,"cost":"NaN","prompt_tokens":3,"total_tokens":5})");
  u.cost = HUGE_VAL;
  u.prompt_tokens_details = PromptTokensDetails{7, std::nullopt};
  EXPECT_EQ(
      w(u.to_json()),
      R"({"completion_tokens":2,"cost":"Infinity","prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":7},"total_tokens":5})");
}

TEST(Completion, ChunkRoundTrip) {
  const char* text =
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"x","tool_calls":[{"index":0,"id":"t","function":{"arguments":"{","name":"f"}}]},"finish_reason":"tool_calls"}],"created":5,"model":"m","usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3},"service_tier":"flex","error":{"code":500,"message":"boom","metadata":{}}})";
  auto c = ChatCompletionChunk::from_json(json::parse(text));
  EXPECT_EQ(w(c.to_json()), text);
}

// Errors deep inside a chunk carry the whole path from the root, also below a path the caller started with.
TEST(Completion, ChunkDecodingErrorsCarryTheirPath) {
  using P = json::PathElement;
  struct Case {
    std::string text;
    JsonPath start;
    std::vector<P> path;
  } cases[] = {
      {R"({"id":"c","created":1,"model":"m","choices":[{"index":0,"delta":{}},{"index":1,"delta":{"tool_calls":[{"index":0,"function":{"name":5}}]}}]})",
       {},
       {P("choices"), P(std::size_t{1}), P("delta"), P("tool_calls"), P(std::size_t{0}), P("function")}},
      {R"({"id":"c","created":1,"model":"m","choices":[{"index":0,"delta":{"content":[]}}]})",
       std::vector<P>{P("events"), P(std::size_t{7})},
       {P("events"), P(std::size_t{7}), P("choices"), P(std::size_t{0}), P("delta"), P("content")}},
  };
  for (const auto& c : cases) {
    try {
      ChatCompletionChunk::from_json(json::parse(c.text), c.start);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.path(), c.path) << c.text;
    }
  }
}

}  // namespace
}  // namespace transport
