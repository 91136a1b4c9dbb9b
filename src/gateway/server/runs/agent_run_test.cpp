/*
 * Checks the JSON form of agent runs and the way the run table keeps them. Runs are built as
 * values in the running state and turned into finished ones by calls that return a new run, so one
 * starting run serves several expectations. The table is then filled past its bound to show which
 * entries stay and in what order.
 */
#include "gateway/server/runs/agent_run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/value.hpp"

namespace {

using gateway::protocol::ErrorShape;
using gateway::server::AgentRun;
using gateway::server::AgentRunTable;

std::string text(const gateway::protocol::Json& v) { return platform::json::write(v); }

TEST(AgentRun, JsonFormLeavesOutWhatIsAbsent) {
  const auto running = AgentRun::running("r1", "s1", 7);
  EXPECT_EQ(text(running.to_json()),
            R"({"run_id":"r1","session_key":"s1","status":"running","created_at":7})");
  // Both finished forms derive from the same `running` value, which neither call changes, so
  // created_at stays 7 in each.
  const auto failed = running.failed(ErrorShape::make("model_not_found", "Model not found: x"), 9);
  EXPECT_EQ(text(failed.to_json()),
            R"({"run_id":"r1","session_key":"s1","status":"failed","created_at":7,"completed_at":9,)"
            R"("error":{"code":"model_not_found","message":"Model not found: x"}})");
  const auto done = running.completed(platform::json::parse(R"({"content":"hi"})"), 8);
  EXPECT_EQ(text(done.to_json()),
            R"({"run_id":"r1","session_key":"s1","status":"completed","created_at":7,"completed_at":8,)"
            R"("result":{"content":"hi"}})");
}

TEST(AgentRunTable, ReplacingKeepsThePlaceAndOldestFinishedIsDropped) {
  AgentRunTable table(2);
  EXPECT_EQ(text(table.list_json()), R"({"runs":[]})");
  table.put(AgentRun::running("a", "a", 1));
  table.put(AgentRun::running("b", "b", 2));
  table.put(table.get("a")->completed(1, 3));  // replaced in place
  ASSERT_EQ(table.list().size(), 2U);
  EXPECT_EQ(table.list()[0].run_id, "a");
  EXPECT_EQ(table.list()[0].status, "completed");

  // With "a" and "c" finished the bound of two is just met, so nothing is dropped until "d" is
  // put.
  table.put(AgentRun::running("c", "c", 4).completed(2, 5));
  table.put(AgentRun::running("d", "d", 6).failed(ErrorShape::make("x", "y"), 7));
  // Three finished runs against a bound of two: "a" goes, the running "b" stays.
  std::string ids;
  for (const auto& run : table.list()) ids += run.run_id;
  EXPECT_EQ(ids, "bcd");
  EXPECT_EQ(table.get("a"), nullptr);
  ASSERT_NE(table.get("b"), nullptr);
  EXPECT_EQ(table.get("b")->status, "running");
}

}  // namespace
