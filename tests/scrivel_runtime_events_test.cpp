// Client runtime events against the built daemon: posted with curl as one event, a list and an events
// object, normalised and journaled, and read back as the runtime events state.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace json = platform::json;

namespace {

// GoogleTest builds a new fixture object for each test, so SetUp runs before each one and the
// absolute counts below, such as durable_event_count 1 and then 4, assume a journal that starts
// empty.
class ScrivelRuntimeEvents : public testsupport::ScrivelDaemon {
 protected:
  void SetUp() override { start_in_empty_book(); }
};

TEST_F(ScrivelRuntimeEvents, RecordsOneEventAListAndAnEventsObject) {
  // The root has to be in this first request, because nothing has bound s1 yet; Refusals shows the
  // same kind of post without it answered 400.
  auto one = post("/v1/code/sessions/s1/runtime-events?book_root=" + book(),
                  R"({"kind":"tool.started","command_id":"c1","extra":[1,2]})");
  ASSERT_EQ(status_of(one), "202") << one;
  auto doc = body_of(one);
  EXPECT_EQ(doc.at("kind"), json::value("scrivel-runtime-events"));
  EXPECT_EQ(doc.at("event_count"), json::value(1));
  const auto& record = doc.at("events").at(0);
  // The client sent neither lane nor status. Both come from the kind: tool.started gives tool and
  // running, and patch_failed further down gives diff and failed.
  EXPECT_EQ(record.at("lane"), json::value("tool"));
  EXPECT_EQ(record.at("status"), json::value("running"));
  EXPECT_EQ(record.at("title"), json::value("Scrivel runtime event `tool.started`"));
  // Members the daemon gives no meaning to, like extra, must survive in raw_event. Both sides are
  // parsed values, so spacing does not matter.
  EXPECT_EQ(record.at("raw_event"),
            json::parse(R"({"kind":"tool.started","command_id":"c1","extra":[1,2]})"));
  // The posted event has no time of its own, so the stamp is read back from the record to build
  // the expected id: session s1, command c1, the kind, position 0 in the request, then the time.
  auto created = std::to_string(record.at("created_at").as_int64());
  EXPECT_EQ(record.at("id"), json::value("tarnwick-s1-c1-tool.started-0-" + created));
  EXPECT_EQ(doc.at("state").at("durable_event_count"), json::value(1));
  EXPECT_EQ(doc.at("state").at("live_binding_ready"), json::value(true));

  // The binding now holds the root, so a bare list needs none.
  auto list =
      post("/v1/code/sessions/s1/runtime-events", R"([{"kind":"patch_failed"},{"kind":"tool/read"}])");
  ASSERT_EQ(status_of(list), "202") << list;
  auto listed = body_of(list);
  EXPECT_EQ(listed.at("book_root"), json::value(book()));
  EXPECT_EQ(listed.at("events").at(0).at("lane"), json::value("diff"));
  EXPECT_EQ(listed.at("events").at(0).at("status"), json::value("failed"));
  // The slash of tool/read becomes an underscore in the id only, while the kind keeps it. The 1 is
  // the event's position in the posted list.
  EXPECT_TRUE(listed.at("events").at(1).at("id").as_string().find("-tool_read-1-") != std::string::npos);
  EXPECT_EQ(listed.at("events").at(1).at("kind"), json::value("tool/read"));

  // The wrapper's own kind is not recorded: outer is missing from the journal kinds below. The
  // inner event names its kind by the member event instead of kind.
  auto wrapped =
      post("/v1/code/sessions/s1/runtime-events", R"({"kind":"outer","events":[{"event":"message_delta"}]})");
  ASSERT_EQ(status_of(wrapped), "202") << wrapped;
  EXPECT_EQ(body_of(wrapped).at("events").at(0).at("lane"), json::value("transcript"));
  EXPECT_EQ(event_kinds(),
            (std::vector<std::string>{"tool.started", "patch_failed", "tool/read", "message_delta"}));
  // The sequence is not stored in the payload; the state read below adds it, so the event at index
  // 3 shows journal_sequence 4.
  EXPECT_EQ(journal().back().at("payload").as_object().if_contains("journal_sequence"), nullptr);

  // The last command id of the session is the client's, and the snapshot carries it.
  auto state = curl({base() + "/v1/code/sessions/s1/runtime-events"});
  ASSERT_EQ(status_of(state), "200") << state;
  auto read = body_of(state);
  EXPECT_EQ(read.at("durable_event_count"), json::value(4));
  EXPECT_EQ(read.at("events").at(3).at("journal_sequence"), json::value(4));
  EXPECT_EQ(read.at("watcher_update_ready"), json::value(false));
  auto snapshot = json::parse(testsupport::read_file(state_dir() + "/scrivel/sessions/s1/session.json"));
  EXPECT_NE(json::write(snapshot).find(R"("last_command_id":"c1")"), std::string::npos)
      << json::write(snapshot);
}

// The cases share one session and build on each other: the second still lacks a root although the
// first named one, so a refused request must leave no binding behind.
TEST_F(ScrivelRuntimeEvents, Refusals) {
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"/v1/code/sessions/s1/runtime-events?book_root=" + book(), "{not json",
       "Invalid JSON body for Scrivel runtime events"},
      {"/v1/code/sessions/s1/runtime-events", R"({"kind":"a"})",
       "Scrivel runtime events require book_root query, JSON field, or existing live binding"},
      {"/v1/code/sessions/s1/runtime-events?book_root=" + book(), "[]",
       "Scrivel runtime events payload did not contain any event object"},
      {"/v1/code/sessions/s1/runtime-events?book_root=" + book(), R"({"events":[]})",
       "Scrivel runtime events payload did not contain any event object"},
      {"/v1/code/sessions/s1/runtime-events?book_root=" + book(), "12",
       "Scrivel runtime events payload did not contain any event object"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.path, c.body);
    EXPECT_EQ(status_of(answer), "400") << c.body << answer;
    EXPECT_EQ(body_of(answer).at("error").at("message"), json::value(c.message)) << answer;
  }
  // This read names no root either, and its 400 confirms that none of the five posts bound s1.
  auto state = curl({base() + "/v1/code/sessions/s1/runtime-events"});
  EXPECT_EQ(status_of(state), "400") << state;
  EXPECT_EQ(body_of(state).at("error").at("metadata").at("session_id"), json::value("s1"));
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

TEST_F(ScrivelRuntimeEvents, StateAddsTheWatcherReport) {
  auto dir = state_dir() + "/scrivel/watchers";
  std::filesystem::create_directories(dir);
  // The daemon already runs when this report is written, so the state has to pick it up at request
  // time.
  testsupport::write_file(
      dir + "/roza-check.json",
      R"({"kind":"scrivel-roza-check-watcher","id":"roza-check","status":"running","seq":3})");
  auto answer = curl({base() + "/v1/code/sessions/s9/runtime-events?book_root=" + book()});
  ASSERT_EQ(status_of(answer), "200") << answer;
  auto state = body_of(answer);
  // The watcher's event counts in event_count but is not journaled, hence 0 durable events beside
  // 1 event.
  EXPECT_EQ(state.at("durable_event_count"), json::value(0));
  EXPECT_EQ(state.at("event_count"), json::value(1));
  EXPECT_EQ(state.at("watcher_update_ready"), json::value(true));
  // Naming the root in a read does not bind the session, whereas the first post of the first test
  // did.
  EXPECT_EQ(state.at("live_binding_ready"), json::value(false));
  EXPECT_EQ(state.at("roza_check_watcher").at("seq"), json::value(3));
  EXPECT_EQ(state.at("events").at(0).at("kind"), json::value("runtime_update"));
  EXPECT_EQ(state.at("events").at(0).at("status"), json::value("running"));
}

}  // namespace
