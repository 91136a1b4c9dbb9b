// The Anthropic Messages transport: the native event stream, tool turns and retry rules.
#include <gtest/gtest.h>

#include "transport/anthropic.hpp"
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
  // Plays a whole event stream with text, a tool call whose input comes in fragments and a tool
  // call with no input, then checks the completion, the request and the text deltas.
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
    // The body arrives in small pieces, so the longer event lines reach the reader split and must
    // be put together again.
    s.push(FakeReply::sse(support::pieces(body, 64)));
    auto c = co_await h.run(make_model(model::SaaS::Anthropic, s.url()), hello(true));
    EXPECT_EQ(c.id, "msg_1");
    const auto& msg = c.choices.at(0).message;
    EXPECT_EQ(msg.content, "Let me look");
    // The text block holds index 0 in the stream, yet the calls must come out as numbers 0 and 1.
    EXPECT_EQ(msg.tool_calls.size(), 2u);
    if (msg.tool_calls.size() == 2) {
      // The fragments {"path": and "a"} join into one object. The {} from the block's start must
      // not appear in front of them.
      EXPECT_EQ(msg.tool_calls[0], tool_call("toolu_1", "read", R"({"path":"a"})"));
      // No input delta came for this call, so its {} is supplied when the block stops.
      EXPECT_EQ(msg.tool_calls[1], tool_call("toolu_2", "list", "{}"));
    }
    EXPECT_EQ(c.choices.at(0).finish_reason, ChatCompletionChoiceFinishReason::ToolCalls);
    // 10 prompt tokens from message_start plus 25 from message_delta. The closing usage does not
    // repeat the input, so the first count stands, and the early output count of 1 is not added.
    EXPECT_TRUE(c.usage && c.usage->total_tokens == 35);
    const auto& r = s.requests().at(0);
    EXPECT_EQ(r.target, "/v1/messages");
    // Compares the whole list, so order and absence of extra headers are both checked.
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"x-api-key", "anthropic-version", "Connection", "Content-Type"}));
    EXPECT_EQ(r.header("x-api-key"), "sk-secret");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(json::parse(r.body).at("stream"), true);
  });
  // Two deltas, not three: the empty text that opens the block is not reported.
  EXPECT_EQ(h.deltas, (std::vector<std::string>{"Let me ", "look"}));
}

TEST(AnthropicTransport, ToolTurnsUseNativeBlocks) {
  // Sends a conversation with a finished tool turn and compares the body byte for byte, then reads
  // a whole JSON reply.
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // Two text blocks and one tool call, so that the choice between the texts is visible in the
    // result.
    s.push(FakeReply::json(
        200,
        json::parse(
            R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"tool_use","id":"t","name":"f","input":{"x":1}}],"model":"claude","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})")));
    // Each message exercises one rule of the conversion: repeated system text, user text in parts
    // with an empty one, an assistant turn with both text and calls, a call without arguments, and
    // two results in a row.
    auto req = chat_completion(
        "m",
        {system_message("one"), system_message("two"),
         user_message(MessageContent{text_content_part("a"), text_content_part(""), text_content_part("b")}),
         assistant_message("calling", {tool_call("t1", "f", R"({"k":2})"), tool_call("t2", "g")}),
         tool_message("r1", "t1"), tool_message("r2", "t2")},
        {.tools = {tool("f", "d", json::object{{"type", "object"}}, true)}});
    auto o = h.options();
    // The Anthropic body is built without extra_body, so this key must not show up in the expected
    // bytes.
    o.extra_body["ignored"] = true;
    // The base URL ends in a slash here, and the path is appended as it is, which gives the double
    // slash checked below.
    auto c = co_await h.run(make_model(model::SaaS::Anthropic, s.url() + "/"), req, o);
    // The later text block replaces the earlier one.
    EXPECT_EQ(c.choices.at(0).message.content, "b");
    // The input object is written back to text, the form in which chat completions carry
    // arguments.
    EXPECT_EQ(c.choices.at(0).message.tool_calls.at(0).function.arguments, R"({"x":1})");
    EXPECT_EQ(s.requests().at(0).target, "//v1/messages");
    // The parts "a", "" and "b" are joined by line breaks, so the empty one leaves a blank line.
    // Only the second system text remains, call t2 gets {} as its input, and both results share
    // one user message. There is no stream key because the request did not set it.
    EXPECT_EQ(
        s.requests().at(0).body,
        R"({"model":"provider-model","max_tokens":4096,"messages":[{"role":"user","content":"a\n\nb"},)"
        R"({"role":"assistant","content":[{"type":"text","text":"calling"},{"type":"tool_use","id":"t1","name":"f","input":{"k":2}},{"type":"tool_use","id":"t2","name":"g","input":{}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1"},{"type":"tool_result","tool_use_id":"t2","content":"r2"}]}],)"
        R"("system":"two","tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}]})");
  });
  // Text deltas come only from the stream reader, so a whole reply reports none.
  EXPECT_TRUE(h.deltas.empty());
}

TEST(AnthropicTransport, RetryRulesAndUndecodableReply) {
  // Each pair is a status and the number of requests expected: client errors stop after one, while
  // 429 and 529 are tried six times.
  for (auto [status, requests] :
       std::initializer_list<std::pair<int, std::size_t>>{{403, 1}, {400, 1}, {401, 1}, {429, 6}, {529, 6}}) {
    // A new harness and server for each status keep the request counts apart.
    Harness h;
    with_fake_server([&](FakeHttpServer& s) -> Task<void> {
      // A default reply answers every request, however many retries are made.
      s.set_default(FakeReply::text(status, "x"));
      // The status must survive as the failure's code after the last attempt as well as after a
      // single one.
      EXPECT_EQ((co_await h.failing(make_model(model::SaaS::Anthropic, s.url()), hello())).code, status);
      EXPECT_EQ(s.requests().size(), requests);
    });
  }
  Harness h;
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // A successful status whose body lacks `usage`, so the failure comes from decoding and not
    // from HTTP.
    s.set_default(FakeReply::json(
        200, json::parse(R"({"id":"m","type":"message","role":"assistant","content":[],"model":"c"})")));
    auto f = co_await h.failing(make_model(model::SaaS::Anthropic, s.url()), hello());
    EXPECT_EQ(f.text, "Missing field usage");
    // A reply that cannot be decoded is retried as often as a 429.
    EXPECT_EQ(s.requests().size(), 6u);
  });
}

// The request's records as they go on the wire: key order, absent optional members left out.
TEST(AnthropicRecords, RequestBytes) {
  // Members are given in declaration order: type, text, id, name, input, tool_use_id.
  AnthropicBlock use{"tool_use", std::nullopt, "t1", "read", json::object{{"path", "a"}}, std::nullopt};
  AnthropicMessage blocks{"assistant", {AnthropicContent::Kind::Blocks, "", {use}}};
  AnthropicTool full{"read", "reads", json::object{{"type", "object"}}};
  // No description and a null schema: the first is left out of the bytes, the second is written as
  // null because input_schema is not optional.
  AnthropicTool bare{"list", std::nullopt, json::value()};
  // The cases separate an absent optional from a present but empty or false one: the first loses
  // its key, while the others are written as [] and false.
  struct Case {
    std::string name;
    AnthropicRequest request;
    std::string bytes;
  } cases[] = {
      {"bare",
       {"c", 10, {}, std::nullopt, std::nullopt, std::nullopt},
       R"({"model":"c","max_tokens":10,"messages":[]})"},
      {"every member",
       {"c", 5, {{"user", {AnthropicContent::Kind::Text, "hi", {}}}, blocks}, "sys", {{full, bare}}, true},
       R"({"model":"c","max_tokens":5,"messages":[{"role":"user","content":"hi"},{"role":"assistant",)"
       R"("content":[{"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}}]}],"system":"sys",)"
       R"("tools":[{"name":"read","description":"reads","input_schema":{"type":"object"}},)"
       R"({"name":"list","input_schema":null}],"stream":true})"},
      {"empty tools, stream off",
       {"c", 1, {}, std::nullopt, std::vector<AnthropicTool>{}, false},
       R"({"model":"c","max_tokens":1,"messages":[],"tools":[],"stream":false})"},
  };
  // The case name is printed on a mismatch, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(json::write(c.request.to_json()), c.bytes) << c.name;
}

// The reply as read: every member, nulls read as absent, unknown members ignored; and the error of each
// faulty reply (the first bad present member, else the first missing one in the reply's order of checks).
TEST(AnthropicRecords, ReplyReading) {
  // Packs the tolerant cases into one reply: an unknown member, a null stop_sequence, a count
  // written as 4.0, and a block of unknown type with null members.
  const std::string full =
      R"({"id":"m1","type":"message","role":"assistant","model":"c","stop_reason":"end_turn",)"
      R"("stop_sequence":null,"extra":1,"usage":{"input_tokens":3,"output_tokens":4.0},"content":[)"
      R"({"type":"text","text":"hi"},{"type":"tool_use","id":"t","name":"read","input":{"a":1}},)"
      R"({"type":"x","text":null,"input":null}]})";
  auto r = AnthropicResponse::from_json(json::parse(full));
  EXPECT_EQ(r.id, "m1");
  EXPECT_EQ(r.type_, "message");
  EXPECT_EQ(r.role, "assistant");
  EXPECT_EQ(r.model, "c");
  EXPECT_EQ(r.stop_reason, "end_turn");
  // Null and absent read the same for this member.
  EXPECT_EQ(r.stop_sequence, std::nullopt);
  EXPECT_EQ(r.usage.input_tokens, 3);
  // 4.0 has no fraction, so it is accepted as the integer 4.
  EXPECT_EQ(r.usage.output_tokens, 4);
  // An assertion and not an expectation, because the lines below index into the blocks. The block
  // of unknown type is kept at this stage.
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(r.content[0].text, "hi");
  EXPECT_EQ(r.content[1].id, "t");
  EXPECT_EQ(r.content[1].name, "read");
  EXPECT_EQ(json::write(*r.content[1].input), R"({"a":1})");
  EXPECT_EQ(r.content[2].text, std::nullopt);
  // Null is handled differently here than for `text`: the input counts as present and holds a JSON
  // null, so both facts are checked, presence first.
  ASSERT_TRUE(r.content[2].input.has_value());
  EXPECT_TRUE(r.content[2].input->is_null());

  // The order of checks is what most cases pin down. Present members are decoded in table order,
  // not in the reply's: {"stop_reason":1,"id":2} fails at /id. A bad present member also wins over
  // a missing one, so {"id":null,"type":1} does not report usage. Nested errors carry their path,
  // such as /content/0/type.
  struct Case {
    std::string reply;
    std::string error;  // decode_text()
  } cases[] = {
      {"[]", "JsonDecodeError((, Expected object to deserialize AnthropicResponse))"},
      {"{}", "JsonDecodeError((, Missing field usage))"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1}})", "JsonDecodeError((, Missing field type))"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1},"type":"m","role":"a","model":"c","content":[]})",
       "JsonDecodeError((, Missing field id))"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1},"type":"m","role":"a","model":"c","id":"i"})",
       "JsonDecodeError((, Missing field content))"},
      {R"({"usage":null})", "JsonDecodeError((/usage, Expected object to deserialize AnthropicUsage))"},
      {R"({"usage":{}})", "JsonDecodeError((/usage, Missing field output_tokens))"},
      {R"({"usage":{"output_tokens":1}})", "JsonDecodeError((/usage, Missing field input_tokens))"},
      {R"({"usage":{"input_tokens":1.5,"output_tokens":"x"}})",
       "JsonDecodeError((/usage/input_tokens, Expected an integer))"},
      {R"({"usage":{"input_tokens":1,"output_tokens":null}})",
       "JsonDecodeError((/usage/output_tokens, Expected an integer))"},
      {R"({"id":null,"type":1})", "JsonDecodeError((/id, String::from_json: expected string))"},
      {R"({"stop_reason":1,"id":2})", "JsonDecodeError((/id, String::from_json: expected string))"},
      {R"({"model":"c","stop_sequence":1})",
       "JsonDecodeError((/stop_sequence, String::from_json: expected string))"},
      {R"({"content":{}})", "JsonDecodeError((/content, Array::from_json: expected array))"},
      {R"({"content":[{"text":"a"}]})", "JsonDecodeError((/content/0, Missing field type))"},
      {R"({"content":[1]})",
       "JsonDecodeError((/content/0, Expected object to deserialize AnthropicContentBlock))"},
      {R"({"content":[{"id":1,"type":null}]})",
       "JsonDecodeError((/content/0/type, String::from_json: expected string))"},
      {R"({"content":[{"type":"t","id":1,"name":2}]})",
       "JsonDecodeError((/content/0/name, String::from_json: expected string))"},
  };
  for (const auto& c : cases) {
    try {
      AnthropicResponse::from_json(json::parse(c.reply));
      // Reached only if the read did not throw, which would otherwise let a faulty reply pass
      // unnoticed.
      ADD_FAILURE() << c.reply << " was read";
    } catch (const json::DecodeError& e) {
      // Compares path and message together, so an error with the right text at the wrong member
      // fails too.
      EXPECT_EQ(e.decode_text(), c.error) << c.reply;
    }
  }
}

}  // namespace
}  // namespace transport
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
