/*
 * Exercises the coordinator without a server or agents: the tests make coordinations, feed in
 * subtask updates with hand-picked times and compare the returned records and their JSON. They
 * cover how subtask states decide the end of a coordination, how the limit on active ones is
 * counted, and which request bodies the decoder refuses and with what text.
 */
#include "gateway/server/runs/coordination.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/json/value.hpp"

namespace {

using gateway::protocol::Json;
using gateway::server::CoordinationStatus;
using gateway::server::Coordinator;
using gateway::server::sub_task;

std::string text(const Json& v) { return platform::json::write(v); }

// The counter source stands in for a random one, so the ids need no outside randomness. The
// defaults are wide enough that a test meets a limit only if it asks for one.
Coordinator make(std::int32_t max = 10, std::size_t kept = 1000) {
  return Coordinator(trelmont::uuid::Generator(std::make_shared<trelmont::uuid::CounterSource>()), max, kept);
}

TEST(Coordination, SubtaskUpdatesCompleteOrFailTheCoordination) {
  auto c = make();
  // Two of the three subtasks share the id "a", so a single update is expected to change both.
  auto task =
      c.create("parent",
               {sub_task("a", "do a", "m", std::nullopt, 1), sub_task("b", "do b", std::nullopt, "/w", 1),
                sub_task("a", "again a", std::nullopt, std::nullopt, 1)},
               {}, 1);
  // Refers to the test's own copy of the record, so it stays valid while the coordinator replaces
  // the stored one.
  const auto& id = task.coordination_id;
  EXPECT_EQ(c.get_pending_subtasks(id).size(), 3U);
  EXPECT_TRUE(c.get_pending_subtasks("nope").empty());
  ASSERT_TRUE(c.start_task(id, 2));

  // Completed without a result changes nothing; a result with Running is still recorded.
  auto t = c.update_subtask_status(id, "a", CoordinationStatus::Completed, std::nullopt, std::nullopt, 3);
  EXPECT_EQ(t->subtasks[0].status, CoordinationStatus::Pending);
  t = c.update_subtask_status(id, "a", CoordinationStatus::Running, Json(7), std::nullopt, 4);
  EXPECT_EQ(t->subtasks[0].status, CoordinationStatus::Running);
  EXPECT_EQ(t->subtasks[2].status, CoordinationStatus::Running);  // both with the id
  EXPECT_EQ(text(t->results), R"({"a":7})");
  // Both "a" subtasks end here and "done" takes the place of 7, but "b" is still pending, so the
  // coordination stays Running.
  t = c.update_subtask_status(id, "a", CoordinationStatus::Completed, Json("done"), std::nullopt, 5);
  EXPECT_EQ(t->status, CoordinationStatus::Running);
  // This is the last open subtask, so the same call ends the coordination: two completed and one
  // failed make it Failed at time 6.
  t = c.update_subtask_status(id, "b", CoordinationStatus::Failed, std::nullopt, std::string("bad"), 6);
  EXPECT_EQ(t->status, CoordinationStatus::Failed);
  EXPECT_EQ(t->completed_at, 6);
  // Two completed subtasks but one entry in results, as both report under "a"; the failed "b" adds
  // an error to its subtask and no result.
  EXPECT_EQ(text(t->aggregate_results()),
            R"({"coordination_id":")" + id +
                R"(","status":"Failed","total_subtasks":3,"completed":2,"failed":1,"results":{"a":"done"}})");
  // "b" was made without a model, and the key is left out instead of being written as null.
  EXPECT_EQ(text(t->subtasks[1].to_json()),
            R"({"task_id":"b","message":"do b","cwd":"/w","status":"Failed","error":"bad","created_at":1,)"
            R"("completed_at":6})");
  // Moving a subtask of a finished coordination back to Running leaves the coordination's status.
  t = c.update_subtask_status(id, "b", CoordinationStatus::Running, std::nullopt, std::nullopt, 7);
  // "b" is open again, so not all subtasks are done and no new end is derived.
  EXPECT_EQ(t->status, CoordinationStatus::Failed);
  EXPECT_FALSE(
      c.update_subtask_status("nope", "a", CoordinationStatus::Running, std::nullopt, std::nullopt, 7));
}

TEST(Coordination, CancelledThenCompletedAndEmptyCoordination) {
  auto c = make();
  auto one = c.create("p", {sub_task("x", "m", std::nullopt, std::nullopt, 1)}, {}, 1);
  c.cancel_task(one.coordination_id, 2);
  // The update does not ask whether the coordination was cancelled: its only subtask is now done,
  // so Completed replaces the cancelled status and 3 becomes the end time.
  auto t = c.update_subtask_status(one.coordination_id, "x", CoordinationStatus::Completed, Json(1),
                                   std::nullopt, 3);
  EXPECT_EQ(t->status, CoordinationStatus::Completed);
  EXPECT_EQ(t->completed_at, 3);

  auto empty = c.create("p", {}, {}, 1);
  EXPECT_TRUE(empty.all_subtasks_done());
  // Pending changes no subtask and the id matches none, yet an empty list counts as all done, so
  // any update completes the coordination and the result is still recorded.
  t = c.update_subtask_status(empty.coordination_id, "whatever", CoordinationStatus::Pending, Json("r"),
                              std::nullopt, 4);
  EXPECT_EQ(t->status, CoordinationStatus::Completed);
  EXPECT_EQ(text(t->results), R"({"whatever":"r"})");
}

TEST(Coordinator, ActiveLimitCountsOnlyRunning) {
  auto c = make(2);
  auto a = c.create("p", {}, {}, 1);
  auto b = c.create("p", {}, {}, 1);
  auto d = c.create("p", {}, {}, 1);
  // Three coordinations exist against a limit of two, but none has been started, so there is room.
  EXPECT_TRUE(c.can_accept_more());
  c.start_task(a.coordination_id, 2);
  c.start_task(b.coordination_id, 2);
  EXPECT_EQ(c.active_count(), 2);
  EXPECT_FALSE(c.can_accept_more());
  // Cancelling one of the two running ones brings the count to 1 and makes room again, while the
  // record itself stays in the list.
  c.cancel_task(b.coordination_id, 3);
  EXPECT_TRUE(c.can_accept_more());
  EXPECT_EQ(c.list().size(), 3U);
  EXPECT_EQ(c.list()[2].coordination_id, d.coordination_id);
}

TEST(CoordinationParams, StatusAndRequestDecoding) {
  struct Case {
    const char* body;
    const char* want;  // empty: decodes
  };
  // The pairs cover a tag given as a string or as an array, an unknown name, an empty array, a
  // wrong type, a missing status and a wrongly typed optional field. The text in front of each
  // message is the path of the offending field.
  const Case cases[] = {
      {R"({"status":"Running"})", ""},
      {R"({"status":["Completed"],"result":{"x":1}})", ""},
      {R"({"status":"Done"})",
       "JsonDecodeError((/status, Unknown enum constructor Done when deserializing "
       "CoordinationStatus))"},
      {R"({"status":[]})",
       "JsonDecodeError((/status, Missing tag in array[0] when derserializing CoordinationStatus))"},
      {R"({"status":1})",
       "JsonDecodeError((/status, Expected string or array for tag in enum when derserializing "
       "CoordinationStatus))"},
      {R"({"result":1})", "JsonDecodeError((, Missing field status))"},
      {R"({"status":"Failed","error":2})", "JsonDecodeError((/error, String::from_json: expected string))"},
  };
  for (const auto& c : cases) {
    try {
      (void)gateway::protocol::decode_document<gateway::server::UpdateSubTaskParams>(
          platform::json::parse(c.body));
      // Reached only if decoding did not throw, so a case that expects an error fails here and
      // shows its body.
      EXPECT_STREQ(c.want, "") << c.body;
    } catch (const platform::json::DecodeError& e) {
      EXPECT_EQ(e.decode_text(), c.want) << c.body;
    }
  }
  // The subtask has no message, which is a required field, so the whole request is refused.
  EXPECT_THROW(
      (void)gateway::protocol::decode_document<gateway::server::CreateCoordinationParams>(
          platform::json::parse(R"({"parent_agent":"p","subtasks":[{"task_id":"t"}],"metadata":{}})")),
      platform::json::DecodeError);
}

}  // namespace
