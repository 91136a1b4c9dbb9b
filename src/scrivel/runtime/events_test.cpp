#include "scrivel/runtime/events.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

struct NormaliseCase {
  const char* raw;
  const char* kind;
  const char* lane;
  const char* status;
  const char* title;
  const char* detail;
};

TEST(RuntimeEventRecord, NormalisesKindLaneStatusTitleAndDetail) {
  const NormaliseCase cases[] = {
      {R"({"kind":"tool.started","command_id":"c1"})", "tool.started", "tool", "running",
       "Scrivel runtime event `tool.started`", "tool.started"},
      {R"({"kind":"review_rejected"})", "review_rejected", "review", "done",
       "Scrivel runtime event `review_rejected`", "review_rejected"},
      {R"({"kind":"patch_failed"})", "patch_failed", "diff", "failed", "Scrivel runtime event `patch_failed`",
       "patch_failed"},
      {R"({"kind":"message_delta"})", "message_delta", "transcript", "running",
       "Scrivel runtime event `message_delta`", "message_delta"},
      {R"({"title":"T"})", "runtime.event", "runtime", "done", "T", "runtime.event"},
      {"7", "runtime.event", "runtime", "done", "Scrivel runtime event `runtime.event`", "runtime.event"},
      // Explicit lane and status win; empty strings count as absent; `event` and `type` stand in for `kind`.
      {R"({"kind":"tool.failed","lane":"custom","status":"ok"})", "tool.failed", "custom", "ok",
       "Scrivel runtime event `tool.failed`", "tool.failed"},
      {R"({"kind":"","event":"shell.cancel","lane":"","message":"m"})", "shell.cancel", "tool", "cancelled",
       "Scrivel runtime event `shell.cancel`", "m"},
      {R"({"type":"package.built","detail":"","content":"c","text":"t"})", "package.built", "artifact",
       "done", "Scrivel runtime event `package.built`", "c"},
  };
  for (const auto& c : cases) {
    auto record = runtime_event_record("s1", "/b", json::parse(c.raw), 0, 5);
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(record.at("kind"), json::value(c.kind));
    EXPECT_EQ(record.at("lane"), json::value(c.lane));
    EXPECT_EQ(record.at("status"), json::value(c.status));
    EXPECT_EQ(record.at("title"), json::value(c.title));
    EXPECT_EQ(record.at("detail"), json::value(c.detail));
    EXPECT_EQ(record.at("raw_event"), json::parse(c.raw));
    EXPECT_EQ(record.at("source"), json::value("tarnwick-native-runtime-events"));
  }
}

TEST(RuntimeEventRecord, MembersIdsAndCommandIds) {
  auto record = runtime_event_record(
      "a/b", "/b", json::parse(R"({"kind":"tool/read","packet":{"command_id":"p1"}})"), 3, 1700000000123);
  std::vector<std::string> keys;
  for (const auto& member : record) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "protocol", "session_id", "book_root", "command_id", "lane",
                                            "kind", "title", "status", "detail", "created_at", "source",
                                            "raw_event"}));
  EXPECT_EQ(record.at("id"), json::value("tarnwick-a_b-p1-tool_read-3-1700000000123"));
  EXPECT_EQ(record.at("kind"), json::value("tool/read"));
  EXPECT_EQ(record.at("session_id"), json::value("a/b"));
  EXPECT_EQ(json::write(record.at("created_at")), "1700000000123");

  EXPECT_EQ(runtime_event_command_id(json::parse(
                R"({"command_id":"","command_packet":{"command_id":"k"},"packet":{"command_id":"p"}})")),
            "k");
  EXPECT_EQ(runtime_event_command_id(
                json::parse(R"({"command_packet":{"command_id":""},"packet":{"command_id":"p"}})")),
            "p");
  EXPECT_EQ(runtime_event_id("s", "", "k", 0, 9), "tarnwick-s-event-k-0-9");
}

TEST(RuntimeRawEvents, TakesArraysEventsListsAndSingleObjects) {
  struct Case {
    const char* body;
    std::size_t count;
  };
  const Case cases[] = {{R"([{"kind":"a"},{"kind":"b"}])", 2},
                        {R"({"events":[{"kind":"a"},1,"x"]})", 3},
                        {R"({"events":{"kind":"a"}})", 1},
                        {R"({"kind":"a"})", 1},
                        {"[]", 0},
                        {R"({"events":[]})", 0},
                        {"5", 0},
                        {R"("text")", 0},
                        {"null", 0}};
  for (const auto& c : cases) EXPECT_EQ(runtime_raw_events(json::parse(c.body)).size(), c.count) << c.body;

  auto records = runtime_event_records("s1", "/b", json::parse(R"([{"kind":"a"},{"kind":"a"}])"), 42);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("id"), json::value("tarnwick-s1-event-a-0-42"));
  EXPECT_EQ(records[1].at("id"), json::value("tarnwick-s1-event-a-1-42"));
  // The outer object of an events list is not itself recorded.
  auto listed =
      runtime_event_records("s1", "/b", json::parse(R"({"kind":"outer","events":[{"kind":"inner"}]})"), 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("kind"), json::value("inner"));
}

}  // namespace
