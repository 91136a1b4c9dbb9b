#include "transport/message.hpp"

#include <gtest/gtest.h>

#include "transport/completion.hpp"

namespace transport {
namespace {

namespace json = platform::json;

std::string w(const json::value& v) { return json::write(v); }

// The decoding error's message and rendered path for reading `text` as a message.
std::pair<std::string, std::string> message_error(std::string_view text) {
  try {
    ChatCompletionMessageParam::from_json(json::parse(text));
  } catch (const json::DecodeError& e) {
    return {e.message(), e.path_text()};
  }
  return {"<no error>", ""};
}

TEST(ChatMessage, WritesTheContentRule) {
  auto marked = text_content_part("x", CacheControl{});
  struct Case {
    ChatCompletionMessageParam msg;
    std::string json;
  } cases[] = {
      {user_message("hi"), R"({"role":"user","content":"hi"})"},
      {user_message("hi", "ann"), R"({"role":"user","content":"hi","name":"ann"})"},
      {user_message(marked),
       R"({"role":"user","content":[{"type":"text","text":"x","cache_control":{"type":"ephemeral"}}]})"},
      {system_message(MessageContent{text_content_part("a"), text_content_part("b")}),
       R"({"role":"system","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {system_message(MessageContent{}), R"({"role":"system"})"},
      {assistant_message(std::nullopt, {tool_call("c1", "read", "{}")}),
       R"({"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"read","arguments":"{}"},"type":"function"}]})"},
      {assistant_message("ok"), R"({"role":"assistant","content":"ok"})"},
      {tool_message("ok", "c1"),
       R"({"role":"tool","content":[{"type":"text","text":"ok"}],"tool_call_id":"c1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(w(c.msg.to_json()), c.json);
}

TEST(ChatMessage, RoundTripsThroughJson) {
  for (const auto& m : {user_message("hi", "n"), assistant_message("a", {tool_call("i", "f", "{}")}),
                        assistant_message("a"), tool_message("ok", "c1"), system_message("s")}) {
    EXPECT_EQ(ChatCompletionMessageParam::from_json(m.to_json()), m) << w(m.to_json());
  }
  auto with_empty_calls = ChatCompletionMessageParam::from_json(
      json::parse(R"({"role":"assistant","content":"a","tool_calls":[]})"));
  EXPECT_EQ(with_empty_calls, assistant_message("a"));
  auto no_name =
      ChatCompletionMessageParam::from_json(json::parse(R"({"role":"user","content":"x","name":null})"));
  EXPECT_FALSE(no_name.name);
}

TEST(ChatMessage, ReadingFailsWithFixedTexts) {
  const std::string general =
      "Expected an object with a 'role' field which is one of 'user', 'assistant', 'system', or 'tool' and a "
      "'content' field";
  struct Case {
    const char* json;
    std::string message;
  } cases[] = {
      {R"({"role":"system"})", general},
      {R"({"role":"User","content":"x"})", general},
      {R"({"role":"developer","content":"x"})", general},
      {R"([1])", general},
      {R"({"role":"user","content":null})", "Expected 'content' to be a string or array"},
      {R"({"role":"user","content":"x","name":5})", "Expected 'name' to be a string"},
      {R"({"role":"tool","content":"x"})", "Missing 'tool_call_id' field"},
      {R"({"role":"user","content":[{"type":"image_url"}]})", "Unknown content part type: image_url"},
      {R"({"role":"user","content":[{"type":"text"}]})", "Missing 'text' field"},
      {R"({"role":"user","content":[7]})", "Expected an object"},
      {R"({"role":"assistant","content":"","tool_calls":{}})", "Array::from_json: expected array"},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":1,"function":{}}]})",
       "Expected an object with 'id' and 'function' fields, the `id` must be a string"},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":"1","function":{}}]})",
       "Expected an object with 'name' field"},
      {R"({"role":"assistant","content":"","tool_calls":[{"id":"1","function":{"name":"f","arguments":3}}]})",
       "Expected 'arguments' to be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_error(c.json).first, c.message) << c.json;
}

TEST(ChatMessage, ErrorCarriesPathOfTheCacheMark) {
  auto [msg, path] = message_error(
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b","cache_control":{"type":"persistent"}}]})");
  EXPECT_EQ(msg, "Unknown cache control type: persistent");
  EXPECT_NE(path.find("content"), std::string::npos);
  EXPECT_NE(path.find('1'), std::string::npos);
  EXPECT_NE(path.find("cache_control"), std::string::npos);
}

TEST(ChatMessage, ToolCallArgumentsAndTools) {
  EXPECT_EQ(w(tool_call("i", "f").to_json()),
            R"({"id":"i","function":{"name":"f","arguments":""},"type":"function"})");
  for (const char* j : {R"({"name":"f"})", R"({"name":"f","arguments":null})"})
    EXPECT_FALSE(ChatCompletionMessageToolCallFunction::from_json(json::parse(j)).arguments);
  EXPECT_EQ(w(tool("t", "d", json::object{}).to_json()),
            R"({"type":"function","function":{"name":"t","description":"d","parameters":{}}})");
  EXPECT_EQ(
      w(tool("t", "d", json::object{}, false).to_json()),
      R"({"type":"function","function":{"name":"t","description":"d","parameters":{},"strict":false}})");
}

TEST(ChatMessage, ContentIsCopiedFromTheCallersArray) {
  MessageContent parts{text_content_part("a")};
  auto m = user_message(parts);
  parts.push_back(text_content_part("b"));
  EXPECT_EQ(m.content.size(), 1u);
}

TEST(ChatMessage, Roles) {
  EXPECT_EQ(chat_completion_role_from_json(json::value("developer")), ChatCompletionRole::Developer);
  EXPECT_EQ(w(to_json(ChatCompletionRole::Tool)), R"("tool")");
  EXPECT_THROW(chat_completion_role_from_json(json::value("robot")), json::DecodeError);
  try {
    chat_completion_role_from_json(json::value(3));
  } catch (const json::DecodeError& e) {
    EXPECT_EQ(e.message(), "Expected a string");
  }
}

}  // namespace
}  // namespace transport
