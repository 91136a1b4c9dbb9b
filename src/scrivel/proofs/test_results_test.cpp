#include "scrivel/proofs/test_results.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

TEST(TurnTestResults, OneRecordPerRozaCheckCall) {
  auto executions = json::parse(R"([
    {"tool":"read","accepted":true,"result":{}},
    {"tool":"roza_check","accepted":true,"result":{"message":"roza check passed","output":"ok\n",
      "metadata":{"target":"native","exit_status":0,"elapsed_ms":41}}},
    {"tool":"Roza_check","accepted":true},
    {"tool":"roza_check ","accepted":true},
    {"tool":"roza_check","accepted":"true","result":{"message":"roza check failed: timeout"}},
    {"tool":"roza_check","result":{"metadata":{"exit_status":"2","elapsed_ms":1.5}}}
  ])")
                        .as_array();
  auto command = json::parse(R"({"packet":{"command_id":"c7","x":1}})");
  auto records = runtime_turn_test_results("a/b", "/book", command, executions, 900);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(
      json::write(records[0]),
      R"({"id":"tarnwick-a_b-c7-test-result-1-900","protocol":"scrivel.v1","session_id":"a/b",)"
      R"("book_root":"/book","command_id":"c7","command_packet":{"command_id":"c7","x":1},"lane":"test",)"
      R"("kind":"test_result","event":"test_result","title":"Scrivel tests passed","status":"done",)"
      R"("test_status":"passed","detail":"roza check passed","content":"ok\n","output":"ok\n",)"
      R"("tool":"roza_check","target":"native","exit_status":0,"elapsed_ms":41,)"
      R"("tool_result":{"message":"roza check passed","output":"ok\n","metadata":{"target":"native",)"
      R"("exit_status":0,"elapsed_ms":41}},"created_at":900,"source":"tarnwick-native-runtime-turn"})");
  const auto& failed = records[1].as_object();
  EXPECT_EQ(failed.at("id"), json::value("tarnwick-a_b-c7-test-result-4-900"));
  EXPECT_EQ(failed.at("title"), json::value("Scrivel tests failed"));
  EXPECT_EQ(failed.at("status"), json::value("failed"));
  EXPECT_EQ(failed.at("test_status"), json::value("failed"));
  EXPECT_EQ(failed.at("detail"), json::value("roza check failed: timeout"));
  EXPECT_EQ(failed.at("target"), json::value(""));
  EXPECT_EQ(failed.at("exit_status"), json::value(-1));
  EXPECT_EQ(failed.at("elapsed_ms"), json::value(0));
  EXPECT_EQ(records[2].at("exit_status"), json::value(-1));
  EXPECT_EQ(records[2].at("tool_result").at("metadata").at("elapsed_ms"), json::value(1.5));

  auto bare = runtime_turn_test_results("s", "/b", json::object{}, executions, 1);
  EXPECT_EQ(bare[0].at("id"), json::value("tarnwick-s--test-result-1-1"));
  EXPECT_EQ(bare[0].at("command_packet"), json::value(json::object{}));
  EXPECT_TRUE(runtime_turn_test_results("s", "/b", command, {}, 1).empty());
}

}  // namespace
