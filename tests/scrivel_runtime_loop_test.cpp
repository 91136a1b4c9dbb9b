// The runtime loop against the built daemon: refusals, the root check and the options as the loop record
// reports them, posted with curl.
#include <gtest/gtest.h>

#include "scrivel_runtime_fixture.hpp"

namespace json = platform::json;

namespace {

using ScrivelRuntimeLoop = ScrivelDaemon;

TEST_F(ScrivelRuntimeLoop, RefusalsRootCheckAndOptions) {
  auto refused = post(sessions() + "s1/runtime-loop", R"({"max_turns":2})");
  ASSERT_EQ(status_of(refused), "400") << refused;
  EXPECT_EQ(text_of(refused),
            R"({"error":{"code":-1,"message":"Scrivel runtime loop requires book_root query )"
            R"(or JSON field","metadata":{"session_id":"s1"}}})");

  // An empty queue and a readiness budget: the loop waits, finds nothing and runs no turn.
  auto idle = post(sessions() + "s1/runtime-loop?book_root=",
                   R"({"book_root":")" + book() + R"(","live_wait_ms":300,"poll_ms":1,"max_turns":100})");
  ASSERT_EQ(status_of(idle), "200") << idle;
  auto record = body_of(idle);
  EXPECT_EQ(record.at("stopped_by"), json::value("idle"));
  EXPECT_EQ(record.at("turn_count"), json::value(0));
  EXPECT_EQ(record.at("accepted"), json::value(false));
  EXPECT_EQ(record.at("max_turns"), json::value(32));
  EXPECT_EQ(record.at("poll_ms"), json::value(25));
  EXPECT_EQ(record.at("live_wait_elapsed_ms"), json::value(300));
  EXPECT_EQ(record.at("live_wait_attempt_count"), json::value(12));
  EXPECT_EQ(record.at("consumer_id"), json::value("tarnwick-native-runtime-loop"));
  EXPECT_EQ(record.at("message"),
            json::value("Tarnwick native runtime loop found no claimable Scrivel commands."));

  // The session is bound now: another root gets the mismatch record, answered 200.
  auto other = post(sessions() + "s1/runtime-loop?book_root=/elsewhere", "not json");
  ASSERT_EQ(status_of(other), "200") << other;
  EXPECT_EQ(body_of(other).at("stopped_by"), json::value("root-mismatch"));
  EXPECT_EQ(body_of(other).at("book_root"), json::value(book()));
  EXPECT_EQ(body_of(other).at("requested_book_root"), json::value("/elsewhere"));
}

}  // namespace
