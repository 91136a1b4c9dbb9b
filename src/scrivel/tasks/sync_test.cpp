// A running task's synchronisation with its child, against a loopback fake child.
#include <gtest/gtest.h>

#include "scrivel/tasks/records.hpp"
#include "scrivel/tasks/task.hpp"
#include "support/fake_http.hpp"

// Coroutines here take references and lambda coroutines capture only where the call is awaited in the same
// statement (platform::block_on) (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace scrivel {
namespace {

namespace json = platform::json;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

const auto kId = trelmont::uuid::parse("0b6e1c6e-3f1a-4c2b-9d4e-5f6a7b8c9d0e");

Running child_at(const FakeHttpServer& fake) {
  return Running::make(std::nullopt, kId, "/w", fake.port(), 1, false, "m", {}, "tok");
}

// The body of the HttpError that `task` raises, or "" when it raises none.
platform::Task<std::string> refusal(platform::Task<void> task) {
  std::string body;
  try {
    co_await std::move(task);
  } catch (const HttpError& e) {
    body = e.body();
  }
  co_return body;
}

TEST(TaskSync, StatusAnswers) {
  platform::block_on([]() -> platform::Task<void> {
    FakeHttpServer fake;
    auto task = child_at(fake);
    struct Case {
      FakeReply reply;
      RunningStatus before, after;
    };
    const Case cases[] = {
        {FakeReply::json(200, json::object{{"status", "GENERATING"}}), RunningStatus::Idle,
         RunningStatus::Generating},
        {FakeReply::json(200, json::object{{"status", "idle"}}), RunningStatus::Generating,
         RunningStatus::Idle},
        {FakeReply::json(200, json::object{{"status", "busy"}}), RunningStatus::Generating,
         RunningStatus::Generating},
        {FakeReply::json(200, json::array{}), RunningStatus::Idle, RunningStatus::Idle},
        {FakeReply::text(503, "down"), RunningStatus::Generating, RunningStatus::Generating},
    };
    for (const auto& c : cases) {
      fake.push_for("/v1/status", c.reply);
      task.status = c.before;
      co_await task.sync_status();
      EXPECT_EQ(task.status, c.after) << c.reply.body;
    }
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer tok");
    // A body that is not JSON fails the synchronisation.
    fake.push_for("/v1/status", FakeReply::text(200, "abc"));
    bool failed = false;
    try {
      co_await task.sync_status();
    } catch (const platform::json::ParseError&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    co_await fake.stop();
  }());
}

TEST(TaskSync, QueuedMessagesAndTheirRefusals) {
  platform::block_on([]() -> platform::Task<void> {
    FakeHttpServer fake;
    auto task = child_at(fake);
    fake.push_for("/v1/queued-messages",
                  FakeReply::text(200, R"([{"id":"a","message":{}},{"id":7,"message":{}},"x",{"id":"b"}])"));
    co_await task.sync_queued_messages();
    EXPECT_EQ(task.queued_messages.size(), 1u);
    if (!task.queued_messages.empty()) EXPECT_EQ(task.queued_messages[0].id, "a");

    struct Case {
      FakeReply reply;
      std::string body;
    };
    FakeReply missing = FakeReply::json(404, json::object{{"no", 1}});
    missing.reason = "Not Found";
    const Case cases[] = {
        {FakeReply::json(200, json::object{{"a", 1}}),
         R"({"error":{"code":-1,"message":"Invalid queued messages format from task","metadata":{"body":{"a":1}}}})"},
        {missing,
         R"({"error":{"code":404,"message":"Failed to get queued messages from task: 404 Not Found",)"
         R"("metadata":{"code":404,"reason":"Not Found","body":{"no":1}}}})"},
    };
    for (const auto& c : cases) {
      fake.push_for("/v1/queued-messages", c.reply);
      EXPECT_EQ(co_await refusal(task.sync_queued_messages()), c.body);
      EXPECT_TRUE(task.queued_messages.empty());
    }
    co_await fake.stop();
  }());
}

TEST(TaskSync, FirstMessage) {
  platform::block_on([]() -> platform::Task<void> {
    FakeHttpServer fake;
    auto task = child_at(fake);
    scrivel::CreateMessageRequest request{
        ai::Message::from_openai(transport::ChatCompletionMessageParam::from_json(
            json::parse(R"({"role":"user","content":"hi"})"))),
        true};
    fake.push_for("/v1/message",
                  FakeReply::json(200, json::object{{"id", kId.to_string()}, {"queued", false}}));
    auto receipt = co_await task.create_message(request);
    EXPECT_EQ(receipt.id, kId);
    auto sent = json::parse(fake.requests().back().body).as_object();
    EXPECT_EQ(sent.at("web_search"), true);

    FakeReply refused = FakeReply::json(404, json::object{{"e", 1}});
    refused.reason = "Not Found";
    fake.push_for("/v1/message", refused);
    // The body of the HttpError the next message send raises.
    auto refusal_body = [&]() -> platform::Task<std::string> {
      std::string b;
      try {
        co_await task.create_message(request);
      } catch (const HttpError& e) {
        b = e.body();
      }
      co_return b;
    };
    auto body = co_await refusal_body();
    EXPECT_EQ(body,
              R"({"error":{"code":404,"message":"Failed to send initial message to task: 404 Not Found",)"
              R"("metadata":{"code":404,"reason":"Not Found","body":{"e":1}}}})");
    fake.push_for("/v1/message", FakeReply::text(200, "abc"));
    body = co_await refusal_body();
    EXPECT_NE(body.find(R"("metadata":{"body":"abc"})"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("message":"Failed to parse response JSON from task: )"), std::string::npos)
        << body;
    co_await fake.stop();
  }());
}

}  // namespace
}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
