/*
 * Covers the way from a chat request to the Codex body and from the reply back to a chat
 * completion. Requests are compared as written JSON, for owned messages and for views; reply
 * items, stream lines and the joined result are checked through the functions that read or convert
 * them. The stream tests keep two outcomes apart: a line that gives no event, and bytes that
 * aren't UTF-8, which throw.
 */
#include <gtest/gtest.h>

#include "oauth/codex/instructions.hpp"
#include "platform/text/utf.hpp"
#include "transport/anthropic.hpp"
#include "transport/chunk_reader.hpp"
#include "transport/codex.hpp"
#include "transport/responses_conversion.hpp"

namespace transport {
namespace {

namespace json = platform::json;

model::Model codex_model() {
  model::Model::Args a;
  a.name = "gpt";
  a.model_type = model::Type{model::SaaS::CodexOAuth};
  return model::Model::make(a);
}

// The transports that convert the history into another API's shape get the same result from message views
// as from the messages they stand for.
TEST(ResponsesConversion, ViewsConvertLikeTheirMessages) {
  using Role = ChatCompletionMessageParam::Role;
  const std::vector<ToolCallView> calls{{"c1", "f", std::nullopt}, {"c2", "g", "{\"a\":1}"}};
  Request viewed = chat_completion("gpt", {});
  viewed.message_views = {{Role::System, "A", true, {}, {}},       {Role::User, "q", false, {}, {}},
                          {Role::Assistant, "", false, calls, {}}, {Role::Tool, "out", false, {}, "c1"},
                          {Role::Tool, "out2", true, {}, "c2"},    {Role::User, "next", true, {}, {}}};
  std::vector<ChatCompletionMessageParam> messages;
  // The owned messages are derived from the views, so a difference in the bodies comes from the
  // conversion of the request, not from the test data.
  for (const auto& v : viewed.message_views) messages.push_back(v.to_param());
  const Request copied = chat_completion("gpt", messages);
  EXPECT_EQ(json::write(codex_responses_request(codex_model(), viewed).to_json()),
            json::write(codex_responses_request(codex_model(), copied).to_json()));
  model::Model::Args a;
  a.name = "claude";
  a.model_type = model::Type{model::SaaS::Anthropic};
  const model::Model anthropic = model::Model::make(a);
  EXPECT_EQ(json::write(convert_to_anthropic_request(anthropic, viewed).to_json()),
            json::write(convert_to_anthropic_request(anthropic, copied).to_json()));
}

TEST(ResponsesConversion, InstructionsInputAndTools) {
  // The blank system text leaves no gap in the instructions: "  A\n", "   " and "B" give "A\n\nB".
  // The user message with no parts still gives an item with an empty text, while the empty
  // assistant text gives none and only its two calls appear.
  auto req = chat_completion(
      "gpt",
      {system_message("  A\n"), system_message("   "), system_message("B"), user_message(MessageContent{}),
       assistant_message("", {tool_call("c1", "f"), tool_call("c2", "g", "{\"a\":1}")}),
       tool_message("out", "c1")},
      {.tools = {tool("f", "d", json::object{}, true)},
       .reasoning_effort = ChatCompletionReasoningEffort::XHigh});
  auto body = json::write(codex_responses_request(codex_model(), req).to_json());
  EXPECT_EQ(
      body,
      R"({"model":"gpt","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":""}]},)"
      R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},{"type":"function_call","call_id":"c2","name":"g","arguments":"{\"a\":1}"},)"
      R"({"type":"function_call_output","call_id":"c1","output":"out"}],"instructions":"A\n\nB",)"
      R"("tools":[{"type":"function","name":"f","description":"d","parameters":{}}],"tool_choice":"auto","stream":true,"reasoning":{"effort":"xhigh"},"store":false})");
  auto plain = codex_responses_request(codex_model(), chat_completion("gpt", {user_message("x")}));
  EXPECT_EQ(plain.instructions, oauth::codex::base_instructions());
  // No effort was set, so the member must be missing altogether and not written as null.
  EXPECT_EQ(json::write(plain.to_json()).find("\"reasoning\""), std::string::npos);
  // The length counts UTF-16 code units, not bytes. An edit to the built-in text that changes its
  // length must change this number too.
  EXPECT_EQ(platform::utf::utf16_length(oauth::codex::base_instructions()), 11700u);
}

TEST(ResponsesConversion, FlatteningAndMessageInput) {
  EXPECT_EQ(extract_text_content({text_content_part(""), text_content_part("a"), text_content_part("b"),
                                  text_content_part("")}),
            "a\nb\n");
  EXPECT_EQ(responses::message_input("User", "x").content[0].type_, responses::ContentType::OutputText);
  EXPECT_EQ(responses::message_input("user", "x").content[0].type_, responses::ContentType::InputText);
}

TEST(ResponsesItems, Decoding) {
  auto msg = responses::ResponseItem::from_json(json::parse(R"({"type":"message","role":"assistant"})"));
  EXPECT_TRUE(msg.content.empty());
  struct Case {
    const char* json;
    std::string message;
  } cases[] = {
      {R"({"type":"reasoning"})", "ResponseItem: unknown type 'reasoning'"},
      {R"({"type":"function_call","call_id":"c","name":"n"})", "ResponseItem: missing 'arguments'"},
      {R"({"type":"message","role":"a","content":[{"type":"img","text":"x"}]})",
       "ContentType: invalid value 'img'"},
      {R"({"type":"message","role":"a","content":[{"type":"text","text":1}]})",
       "ContentPart: 'text' must be string"},
      {R"(3)", "ResponseItem: expected object"},
  };
  // The expected texts have no path in them, even for faults inside content, so message() has to
  // give the bare text.
  for (const auto& c : cases) {
    try {
      responses::ResponseItem::from_json(json::parse(c.json));
      // Reached only when nothing was thrown; without it an input that is accepted by mistake
      // would pass unnoticed.
      ADD_FAILURE() << c.json;
    } catch (const json::DecodeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Bytes that are not UTF-8 fail the read (and so the attempt), on data lines and on lines that would be
// skipped, in both stream readers; only well-formed text that is not JSON is skipped.
TEST(StreamLines, BytesThatAreNotUtf8FailTheRead) {
  // The bytes 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte character but is
  // followed by a quote. They stand in a line of another field, in data that isn't JSON, and
  // inside a JSON string, in that order for 0xff, 0xfe and 0xc3.
  for (const std::string& line : {std::string("event: \xff"), std::string("data: {\"type\":\"x\xc3\"}"),
                                  std::string("data: \xfe not json")}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(parse_response_stream_line(line), platform::utf::Utf8Error);
    bool is_data = false;
    EXPECT_THROW(parse_chunk_line(line, is_data), platform::utf::Utf8Error);
  }
  bool is_data = false;
  EXPECT_FALSE(parse_chunk_line("event: message", is_data));
  EXPECT_FALSE(is_data);
}

TEST(CodexStream, LinesAndResultConversion) {
  // The line has no space after the colon and gives no event, even though its JSON names a
  // completion.
  EXPECT_FALSE(parse_response_stream_line("data:{\"type\":\"response.completed\"}"));
  EXPECT_FALSE(parse_response_stream_line("data: not json"));
  EXPECT_EQ(parse_response_stream_line("data: [DONE] ")->kind, ResponseStreamEvent::Kind::Completed);
  EXPECT_EQ(parse_response_stream_line(R"(data: {"type":"response.content_part.delta","delta":{"text":"t"}})")
                ->text,
            "t");
  CodexStreamResult r;
  // With an item present the deltas don't reach the content, which is made from the item's two
  // parts joined by a line feed.
  r.text_deltas = {"ignored"};
  r.items.push_back(responses::ResponseItem::from_json(json::parse(
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"text","text":"b"}]})")));
  auto c = codex_stream_result_to_chat_completion("gpt", r);
  EXPECT_EQ(c.choices[0].message.content, "a\nb");
  EXPECT_EQ(c.choices[0].finish_reason, ChatCompletionChoiceFinishReason::Stop);
  // A result with neither items nor deltas still has a first choice, whose content is absent and
  // not an empty string.
  EXPECT_FALSE(codex_stream_result_to_chat_completion("gpt", {}).choices[0].message.content);
}

}  // namespace
}  // namespace transport
