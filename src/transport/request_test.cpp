/*
 * Checks that a Request writes the same bytes by each route it offers. Its direct text,
 * to_json_text, is compared with json::write over the value from to_json, with and without
 * overrides, and the option records are compared with literal bytes. The last test puts message
 * views next to the owned messages they stand for: it collects both from one case table, so the
 * two requests list the same conversation in the same order, then compares single messages, whole
 * bodies and the list that chat_messages hands out.
 */
#include "transport/request.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

namespace json = platform::json;

// The body as the value form gives it: the request's object with the overrides set on it.
std::string via_value(const Request& r, const json::object& overrides) {
  json::object body = r.to_json().as_object();
  // Assignment by key keeps a member that exists in its place and appends a new one at the end,
  // which is the order the direct writer has to match. With max_tokens 5 and stream false set, the
  // overrides stream, provider, model and user change stream and model where they stand and append
  // provider, then user as null.
  for (const auto& kv : overrides) body[kv.key()] = kv.value();
  return json::write(body);
}

std::vector<ChatCompletionMessageParam> every_message_form() {
  // The text mixes characters that JSON must escape (quote, backslash, line feed, tab, the control
  // byte 1) with a two-byte and a four-byte UTF-8 character and a slash, which JSON may leave as
  // it is.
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

// The request's option records as they go on the wire: key order, absent optional members left out.
TEST(RequestRecords, OptionBytes) {
  // The expected bytes are spelled out here because comparing two writers can't show a mistake
  // that both make. An optional set to false is still written; only one without a value is left
  // out, so stream_options() gives {}.
  struct Case {
    std::string name;
    json::value value;
    std::string bytes;
  } cases[] = {
      {"usage", usage(true).to_json(), R"({"include":true})"},
      {"usage off", usage(false).to_json(), R"({"include":false})"},
      {"stream options, none", stream_options().to_json(), "{}"},
      {"stream options, both", stream_options(false, true).to_json(),
       R"({"include_obfuscation":false,"include_usage":true})"},
      {"stream options, usage only", stream_options(std::nullopt, false).to_json(),
       R"({"include_usage":false})"},
      {"schema, every member",
       ResponseFormatJsonSchema{"s", "d", json::object{{"type", "object"}}, false}.to_json(),
       R"({"name":"s","schema":{"type":"object"},"description":"d","strict":false})"},
      {"schema, bare", ResponseFormatJsonSchema{"s", std::nullopt, json::object{}, std::nullopt}.to_json(),
       R"({"name":"s","schema":{}})"},
      {"format", ResponseFormat::schema({"s", std::nullopt, json::object{}, true}).to_json(),
       R"({"type":"json_schema","json_schema":{"name":"s","schema":{},"strict":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.value), c.bytes) << c.name;
}

TEST(RequestText, LongContentWrittenWhole) {
  // Larger than the writer's pieces, so the text crosses several of them.
  std::string big(300'000, 'a');
  // Each quote takes two bytes once escaped. The indexes run 0, 997, up to 299100, so 301 quotes
  // turn the 300000 bytes into 300301, and escapes fall all along the text.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '"';
  auto r = chat_completion("m", {user_message(big), tool_message(big, "c")});
  EXPECT_EQ(r.to_json_text(), json::write(r.to_json()));
}

// Views of every message form the agent sends (one text part, marked or not, no name), with the messages
// built the way the copied history was.
TEST(RequestText, ViewsWriteTheBytesOfTheMessagesTheyStandFor) {
  using Role = ChatCompletionMessageParam::Role;
  const std::string odd = "q\"\\\n\t\x01 \xc3\xa9 \xf0\x9f\x98\x80 </";
  // A call without arguments and one with empty arguments are separate cases: the first has no
  // value, the second an empty string, and each must match the tool_call built the same way.
  const std::vector<ToolCallView> calls{{"c1", "read", R"({"path":"a"})"}, {"c2", "list", std::nullopt}};
  const std::vector<ToolCallView> empty_arguments{{"c3", "x", ""}};
  auto part = [](std::string_view text, bool mark) {
    return MessageContent{
        text_content_part(std::string(text), mark ? std::optional(CacheControl{}) : std::nullopt)};
  };
  struct Case {
    ChatCompletionMessageView view;
    ChatCompletionMessageParam message;
  } cases[] = {
      {{Role::System, "be brief", false, {}, {}}, system_message("be brief")},
      {{Role::System, odd, true, {}, {}}, system_message(part(odd, true))},
      {{Role::User, "hi", false, {}, {}}, user_message("hi")},
      {{Role::User, "", false, {}, {}}, user_message("")},
      {{Role::User, odd, true, {}, {}}, user_message(part(odd, true))},
      {{Role::Assistant, "", false, {}, {}}, assistant_message(part("", false))},
      {{Role::Assistant, "ok", false, calls, {}},
       assistant_message(part("ok", false),
                         {tool_call("c1", "read", R"({"path":"a"})"), tool_call("c2", "list")})},
      {{Role::Assistant, odd, true, empty_arguments, {}},
       assistant_message(part(odd, true), {tool_call("c3", "x", "")})},
      {{Role::Tool, "result", false, {}, "c1"}, tool_message("result", "c1")},
      {{Role::Tool, "", true, {}, "c2"}, tool_message(part("", true), "c2")},
      {{Role::Tool, odd, false, {}, "c3"}, tool_message(odd, "c3")},
  };
  Request views;
  views.model = "m";
  std::vector<ChatCompletionMessageParam> messages;
  for (const auto& c : cases) {
    EXPECT_EQ(c.view.to_param(), c.message) << c.message.to_json();
    views.message_views.push_back(c.view);
    messages.push_back(c.message);
  }
  const Request copied = chat_completion("m", messages);
  EXPECT_EQ(views.to_json_text(), copied.to_json_text());
  // Views that carry their kept texts (as a later request's do) write the same bytes; a marked one is
  // written anew, so a text kept unmarked never loses its mark.
  Request kept = views;
  std::vector<std::string> texts;
  // Without room reserved up front, a later emplace_back could move the strings and invalidate
  // references to the earlier ones.
  texts.reserve(kept.message_views.size());
  for (auto& view : kept.message_views) {
    // Clearing the mark on a copy leaves the view itself marked, so a marked view now carries a
    // text that lacks its mark, the very case in which the kept text must not be used.
    ChatCompletionMessageView unmarked = view;
    unmarked.cache_mark = false;
    view.written = texts.emplace_back(unmarked.json_text());
  }
  EXPECT_EQ(kept.to_json_text(), copied.to_json_text());
  EXPECT_EQ(views.to_json_text({{"stream", true}}), via_value(views, {{"stream", true}}));
  std::vector<ChatCompletionMessageParam> storage;
  EXPECT_EQ(views.chat_messages(storage), messages);
  // Owned messages come first; a request without views hands its own messages out.
  views.messages = {user_message("first")};
  EXPECT_EQ(views.chat_messages(storage).front(), user_message("first"));
  // The storage has been through the calls before, so a size of 12, the 11 cases and the first
  // message, also shows that a call doesn't add to what it finds there.
  EXPECT_EQ(views.chat_messages(storage).size(), messages.size() + 1);
  // Equal addresses show that no copy was made: without views the storage isn't what comes back.
  EXPECT_EQ(&copied.chat_messages(storage), &copied.messages);
}

}  // namespace
}  // namespace transport
