#include "scrivel/tasks/server_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/error.hpp"

namespace scrivel {
namespace {

namespace json = platform::json;

// The message of the DecodeError `fn` raises, with its path as a JSON pointer: "<pointer> <message>".
std::string decode_failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const json::DecodeError& e) {
    return e.pointer() + " " + e.message();
  }
  return "no error";
}

const char* const kUser = R"({"role":"user","content":"hi"})";

TEST(CreateMessageRequest, DecodesAndWritesBack) {
  auto plain = CreateMessageRequest::from_json(json::parse(std::string(R"({"message":)") + kUser + "}"));
  EXPECT_FALSE(plain.web_search.has_value());
  auto back = plain.to_json().as_object();
  EXPECT_EQ(back.size(), 1u);
  EXPECT_TRUE(back.contains("message"));
  auto off = CreateMessageRequest::from_json(
      json::parse(std::string(R"({"web_search":false,"message":)") + kUser + "}"));
  EXPECT_EQ(off.web_search, std::optional<bool>(false));
  EXPECT_EQ(json::write(off.to_json().at("web_search")), "false");
}

TEST(CreateMessageRequest, RefusesBadBodies) {
  struct Case {
    std::string body, failure;
  };
  const Case cases[] = {
      {"[]", "/message Missing 'message' field in request body"},
      {R"("text")", "/message Missing 'message' field in request body"},
      {"{}", "/message Missing 'message' field in request body"},
      {std::string(R"({"web_search":null,"message":)") + kUser + "}",
       "/web_search Bool::from_json: expected boolean"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_failure([&] { CreateMessageRequest::from_json(json::parse(c.body)); }), c.failure)
        << c.body;
}

TEST(CreateMessageResponse, DecodesOnlyCompleteObjects) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  auto ok = CreateMessageResponse::from_json(json::parse(R"({"id":")" + id + R"(","queued":true})"));
  EXPECT_EQ(ok.id.to_string(), id);
  EXPECT_TRUE(ok.queued);
  EXPECT_EQ(json::write(ok.to_json()), R"({"id":")" + id + R"(","queued":true})");
  struct Case {
    std::string body, failure;
  };
  const Case cases[] = {
      {R"({"id":")" + id + R"("})", " Expected JSON object for CreateMessageResponse"},
      {"[]", " Expected JSON object for CreateMessageResponse"},
      {R"({"id":")" + id + R"(","queued":"yes"})", "/queued Bool::from_json: expected boolean"},
      {R"({"id":5,"queued":true})", "/id Uuid::from_json: expected string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_failure([&] { CreateMessageResponse::from_json(json::parse(c.body)); }), c.failure)
        << c.body;
}

TEST(ServerStreamEvent, EventsRoundTripAndUnknownNamesFail) {
  auto empty = ServerStreamEvent{std::vector<agent::QueuedMessage>{}}.to_event();
  EXPECT_EQ(empty.event, std::optional<std::string>("tarnwick.queued_messages.synchronized"));
  EXPECT_EQ(empty.data, "[]");
  auto back = ServerStreamEvent::from_event(empty);
  ASSERT_TRUE(std::holds_alternative<std::vector<agent::QueuedMessage>>(back.value));
  EXPECT_TRUE(std::get<std::vector<agent::QueuedMessage>>(back.value).empty());

  auto e = event::Event::make(trelmont::uuid::parse("123e4567-e89b-42d3-a456-426614174000"), 7,
                              event::Cancelled{});
  auto named = ServerStreamEvent{e}.to_event();
  EXPECT_EQ(named.event, std::optional<std::string>("tarnwick"));
  EXPECT_EQ(std::get<event::Event>(ServerStreamEvent::from_event(named).value), e);

  struct Case {
    internal::httpx::Event event;
    std::string text;
  };
  const Case cases[] = {
      {{std::string("other"), "{}"}, "Failure(unrecognized event type: Some(\"other\"))"},
      {{std::nullopt, "{}"}, "Failure(unrecognized event type: None)"},
      {{std::string("Tarnwick"), "{}"}, "Failure(unrecognized event type: Some(\"Tarnwick\"))"},
  };
  for (const auto& c : cases) {
    try {
      ServerStreamEvent::from_event(c.event);
      ADD_FAILURE() << c.text;
    } catch (const platform::Error& err) {
      EXPECT_EQ(err.text(), c.text);
    }
  }
  EXPECT_THROW(ServerStreamEvent::from_event({std::string("tarnwick"), "not json"}), json::ParseError);
}

TEST(RegisterRequest, WritesInOrderAndReportsTheFirstProblem) {
  RegisterRequest r{"reg", 4100, trelmont::uuid::parse("123e4567-e89b-42d3-a456-426614174000"),
                    "/w",  true, "m"};
  const std::string text = json::write(r.to_json());
  EXPECT_EQ(
      text,
      R"({"id":"reg","port":4100,"new_id":"123e4567-e89b-42d3-a456-426614174000","cwd":"/w","web_search":true,"model":"m"})");
  auto again = RegisterRequest::from_json(json::parse(text));
  EXPECT_EQ(json::write(again.to_json()), text);

  struct Case {
    std::string body, failure;
  };
  const Case cases[] = {
      {"[]", " Expected object to deserialize RegisterRequest"},
      {R"({"id":"r","new_id":"123e4567-e89b-42d3-a456-426614174000","cwd":"/","model":"m"})",
       " Missing field web_search"},
      {R"({"id":5,"port":"x"})", "/id String::from_json: expected string"},
      {R"({"id":"r","port":1e12})", "/port Int::from_json: overflow"},
      {R"({"id":"r","port":1,"new_id":"nope","cwd":"/","web_search":true,"model":"m"})", ""},
      {R"({"port":1,"new_id":"123e4567-e89b-42d3-a456-426614174000","cwd":"/","web_search":true,"model":"m"})",
       " Missing field id"},
  };
  for (const auto& c : cases) {
    auto got = decode_failure([&] { RegisterRequest::from_json(json::parse(c.body)); });
    if (c.failure.empty())
      EXPECT_TRUE(got.starts_with("/new_id Uuid::from_json: ")) << got;
    else
      EXPECT_EQ(got, c.failure) << c.body;
  }
  EXPECT_EQ(decode_failure([] { RegisterResponse::from_json(json::parse("[]")); }),
            " Expected object to deserialize RegisterResponse");
  EXPECT_EQ(decode_failure([] { RegisterResponse::from_json(json::parse(R"({"x":1})")); }), "no error");
}

}  // namespace
}  // namespace scrivel
