#include "transport/builder.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

namespace json = platform::json;

ChatCompletion assemble(std::initializer_list<const char*> chunks) {
  ChatCompletionBuilder b;
  for (const char* c : chunks) b.add_chunk(ChatCompletionChunk::from_json(json::parse(c)));
  return b.to_chat_completion();
}

TEST(StreamAssembly, ConcatenatesContentAndKeepsFirstIdentity) {
  auto c = assemble({
      R"({"id":"A","created":1,"model":"M","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
      R"({"id":"B","created":2,"model":"N","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"tool_calls"}]})",
      R"({"id":"B","created":2,"model":"N","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"id":"B","created":2,"model":"N","choices":[{"index":0,"delta":{}}]})",
      R"({"id":"B","created":2,"model":"N","choices":[],"usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3},"error":{"code":1,"message":"x","metadata":null}})",
      R"({"id":"B","created":2,"model":"N","choices":[],"usage":{"completion_tokens":9,"prompt_tokens":9,"total_tokens":18}})",
  });
  EXPECT_EQ(c.id, "A");
  EXPECT_EQ(c.model, "M");
  EXPECT_EQ(c.created, 1);
  ASSERT_EQ(c.choices.size(), 1u);
  EXPECT_EQ(c.choices[0].message.content, "Hello");
  EXPECT_FALSE(c.choices[0].message.refusal);
  EXPECT_EQ(c.choices[0].finish_reason, ChatCompletionChoiceFinishReason::Stop);
  ASSERT_TRUE(c.usage);
  EXPECT_EQ(c.usage->total_tokens, 3);
}

TEST(StreamAssembly, ContentPresenceAndChoiceIndexes) {
  auto empty =
      assemble({R"({"id":"A","created":1,"model":"M","choices":[{"index":1,"delta":{"content":""}}]})"});
  ASSERT_EQ(empty.choices.size(), 1u);
  EXPECT_EQ(empty.choices[0].index, 1);
  EXPECT_EQ(empty.choices[0].message.content, "");
  auto none = assemble(
      {R"({"id":"A","created":1,"model":"M","choices":[{"index":0,"delta":{"role":"assistant"}}]})"});
  EXPECT_FALSE(none.choices[0].message.content);
  auto nothing = ChatCompletionBuilder().to_chat_completion();
  EXPECT_TRUE(nothing.choices.empty());
}

TEST(StreamAssembly, InterleavedToolCalls) {
  auto c = assemble({
      R"({"id":"A","created":1,"model":"M","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\":"}}]}}]})",
      R"({"id":"A","created":1,"model":"M","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"g"}}]}}]})",
      R"({"id":"A","created":1,"model":"M","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"zz","function":{"name":"other","arguments":"1}"}}]}}]})",
      R"({"id":"A","created":1,"model":"M","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":""}}]}}]})",
      R"({"id":"A","created":1,"model":"M","choices":[{"index":0,"delta":{"tool_calls":[{"index":-1,"id":"n","function":{"name":"neg"}},{"index":5,"function":{"arguments":"orphan"}}]}}]})",
  });
  const auto& calls = c.choices[0].message.tool_calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], tool_call("a", "f", "{\"x\":1}"));
  EXPECT_EQ(calls[1], tool_call("b", "g", ""));
}

}  // namespace
}  // namespace transport
