#include "internal/openai/request.hpp"

#include <gtest/gtest.h>

namespace internal::openai {
namespace {

namespace json = platform::json;

// The body as the value form gives it: the request's object with the overrides set on it.
std::string via_value(const Request& r, const json::object& overrides) {
  json::object body = r.to_json().as_object();
  for (const auto& kv : overrides) body[kv.key()] = kv.value();
  return json::write(body);
}

std::vector<ChatCompletionMessageParam> every_message_form() {
  auto marked = text_content_part("m\"\\\n\t\x01 \xc3\xa9 \xf0\x9f\x98\x80 </", CacheControl{});
  return {
      system_message("be brief"),
      system_message(MessageContent{}, "sys"),
      user_message("hi", "ann"),
      user_message(MessageContent{text_content_part("a"), marked}),
      user_message(marked),
      assistant_message(),
      assistant_message("ok", {tool_call("c1", "read", R"({"path":"a"})"), tool_call("c2", "list")}),
      assistant_message(std::nullopt, {tool_call("c3", "x", "")}, "bot"),
      tool_message("result", "c1"),
      tool_message(MessageContent{}, "c2"),
      tool_message(MessageContent{marked, text_content_part("")}, "c3"),
  };
}

TEST(RequestText, SameBytesAsTheValueForm) {
  ResponseFormatJsonSchema schema{"s", "d", json::object{{"type", "object"}}, true};
  struct Case {
    std::string name;
    Request request;
    json::object overrides;
  } cases[] = {
      {"bare", chat_completion("m", {}), {}},
      {"every message", chat_completion("gpt-4o", every_message_form()), {}},
      {"every option",
       chat_completion("m", {user_message("q")},
                       {.tools = {tool("read", "reads", json::object{{"type", "object"}}, true),
                                  tool("list", "", json::value())},
                        .usage = usage(true),
                        .user = "u",
                        .max_tokens = 10,
                        .temperature = 0.7,
                        .reasoning_effort = ChatCompletionReasoningEffort::High,
                        .response_format = ResponseFormat::schema(schema),
                        .stream = false,
                        .stream_options = stream_options(std::nullopt, true)}),
       {}},
      {"whole number temperature", chat_completion("m", {}, {.temperature = 1.0}), {}},
      {"overrides replace in place and append in order",
       chat_completion("m", {user_message("q")}, {.max_tokens = 5, .stream = false}),
       {{"stream", true}, {"provider", json::object{{"order", "x"}}}, {"model", "other"}, {"user", nullptr}}},
      {"override of an absent member is appended",
       chat_completion("m", {user_message("q")}),
       {{"stream", true}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.request.to_json_text(c.overrides), via_value(c.request, c.overrides)) << c.name;
}

TEST(RequestText, LongContentWrittenWhole) {
  // Larger than the writer's pieces, so the text crosses several of them.
  std::string big(300'000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '"';
  auto r = chat_completion("m", {user_message(big), tool_message(big, "c")});
  EXPECT_EQ(r.to_json_text(), json::write(r.to_json()));
}

}  // namespace
}  // namespace internal::openai
