#include "job/controller/records.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "job/controller/runs.hpp"
#include "job/store/entity_files.hpp"
#include "job/store/store.hpp"
#include "job/store/test_records.hpp"
#include "job/test_errors.hpp"
#include "platform/error.hpp"
#include "support/run.hpp"

namespace {

using jobtest::decode_failure;
using jobtest::error_text_of;
namespace fs = std::filesystem;
using platform::block_on;
using platform::json::parse;
using platform::json::write;

constexpr std::string_view kState =
    R"({"controller_job_id":"job","controller_run_id":"r1","family":"generic","profile_id":"p",)"
    R"("objective":"o","active_iteration_ids":["a"],"accepted_iteration_ids":[],"rejected_iteration_ids":[],)"
    R"("best_iteration_id":"b","frontier":["a"],"metadata":{"k":[1,null]},"created_at":-5,"updated_at":7})";
constexpr std::string_view kIteration =
    R"({"id":"r1:iter:s","controller_job_id":"job","controller_run_id":"r1","parent_iteration_id":"r1:iter:root",)"
    R"("title":"t","hypothesis":"h","status":"active","decision":"accepted","child_job_ids":["cj"],)"
    R"("child_run_ids":["cr","cr"],"metadata":"x","created_at":1,"updated_at":2})";
constexpr std::string_view kDecision =
    R"({"id":"r1:decision:s","controller_job_id":"job","controller_run_id":"r1","iteration_id":"r1:iter:s",)"
    R"("step_id":"s","verdict":"accept","reason":"fine","next_action":"go","metadata":null,"created_at":1,)"
    R"("updated_at":2})";
constexpr std::string_view kEdge =
    R"({"id":"r1:edge:root:s","controller_job_id":"job","from_iteration_id":"r1:iter:root",)"
    R"("to_iteration_id":"r1:iter:s","edge_kind":"step","metadata":{},"created_at":3})";

TEST(ControllerRecords, FullRecordsRoundTripKeyForKey) {
  EXPECT_EQ(write(job::JobControllerState::from_json(parse(kState)).to_json()), kState);
  EXPECT_EQ(write(job::JobControllerIteration::from_json(parse(kIteration)).to_json()), kIteration);
  EXPECT_EQ(write(job::JobControllerDecision::from_json(parse(kDecision)).to_json()), kDecision);
  EXPECT_EQ(write(job::JobControllerLineageEdge::from_json(parse(kEdge)).to_json()), kEdge);

  // Absent optionals are left out; unknown keys are dropped; keys may come in any order; times are cut.
  auto state = job::JobControllerState::from_json(parse(
      R"({"updated_at":2.9,"note":1,"controller_job_id":"j","controller_run_id":"","family":"f","objective":"",)"
      R"("active_iteration_ids":[],"accepted_iteration_ids":[],"rejected_iteration_ids":[],"frontier":[],)"
      R"("metadata":null,"created_at":-12.9})"));
  EXPECT_EQ(
      write(state.to_json()),
      R"({"controller_job_id":"j","controller_run_id":"","family":"f","objective":"",)"
      R"("active_iteration_ids":[],"accepted_iteration_ids":[],"rejected_iteration_ids":[],"frontier":[],)"
      R"("metadata":null,"created_at":-12,"updated_at":2})");
  EXPECT_EQ(job::store_key(state), "");
}

TEST(ControllerRecords, DecodingFailures) {
  using State = job::JobControllerState;
  using Decision = job::JobControllerDecision;
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {decode_failure<State>("[]"), "JsonDecodeError((, Expected object to deserialize JobControllerState))"},
      {decode_failure<job::JobControllerIteration>("1"),
       "JsonDecodeError((, Expected object to deserialize JobControllerIteration))"},
      {decode_failure<Decision>("null"),
       "JsonDecodeError((, Expected object to deserialize JobControllerDecision))"},
      {decode_failure<job::JobControllerLineageEdge>(R"("x")"),
       "JsonDecodeError((, Expected object to deserialize JobControllerLineageEdge))"},
      // The first missing key in each record's own order, not in declaration order.
      {decode_failure<State>(R"({"family":"f"})"), "JsonDecodeError((, Missing field updated_at))"},
      {decode_failure<State>(R"({"updated_at":1,"objective":"o"})"),
       "JsonDecodeError((, Missing field rejected_iteration_ids))"},
      {decode_failure<job::JobControllerIteration>(R"({"updated_at":1})"),
       "JsonDecodeError((, Missing field title))"},
      {decode_failure<Decision>(R"({"updated_at":1})"), "JsonDecodeError((, Missing field verdict))"},
      {decode_failure<job::JobControllerLineageEdge>(R"({"id":"e"})"),
       "JsonDecodeError((, Missing field to_iteration_id))"},
      // A wrong type is reported before any missing key; null is refused in a present optional.
      {decode_failure<State>(R"({"profile_id":null})"),
       "JsonDecodeError((/profile_id, String::from_json: expected string))"},
      {decode_failure<State>(R"({"frontier":["a",2]})"),
       "JsonDecodeError((/frontier/1, String::from_json: expected string))"},
      {decode_failure<State>(R"({"frontier":"a"})"),
       "JsonDecodeError((/frontier, Array::from_json: expected array))"},
      {decode_failure<State>(R"({"created_at":2147483648})"),
       "JsonDecodeError((/created_at, Int::from_json: overflow))"},
      {decode_failure<Decision>(R"({"created_at":"1"})"),
       "JsonDecodeError((/created_at, Int::from_json: expected number))"},
      {decode_failure<Decision>(R"({"metadata":1})"), "JsonDecodeError((, Missing field verdict))"},
      // File records.
      {decode_failure<job::ControllerStateFile>("[]"),
       "JsonDecodeError((, Expected object to deserialize ControllerStateFile))"},
      {decode_failure<job::ControllerIterationsFile>("{}"), "JsonDecodeError((, Missing field iterations))"},
      {decode_failure<job::ControllerDecisionsFile>(R"({"decisions":{}})"),
       "JsonDecodeError((/decisions, Array::from_json: expected array))"},
      {decode_failure<job::ControllerLineageFile>(R"({"edges":[1]})"),
       "JsonDecodeError((/edges/0, Expected object to deserialize JobControllerLineageEdge))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

class ControllerStoreTest : public storetest::StoreFilesTest {
 protected:
  ControllerStoreTest() : StoreFilesTest("jobs") {}
};

TEST_F(ControllerStoreTest, FilesRoundTripAndKeepMapOrder) {
  job::SystemStore store(root());
  block_on(store.load());
  for (const char* name : {"controller_states.json", "controller_iterations.json",
                           "controller_decisions.json", "controller_lineage.json"})
    EXPECT_FALSE(fs::exists(file(name))) << name;

  auto state = job::JobControllerState::from_json(parse(kState));
  block_on(store.save_controller_state(state));
  EXPECT_EQ(read("controller_states.json"), std::string(R"({"states":[)") + std::string(kState) + "]}");
  auto second = state;
  second.controller_run_id = "r2";
  block_on(store.save_controller_state(second));
  state.objective = "changed";
  block_on(store.save_controller_state(state));  // replaced in place: r1 stays first
  block_on(store.save_controller_iteration(job::JobControllerIteration::from_json(parse(kIteration))));
  auto decision = job::JobControllerDecision::from_json(parse(kDecision));
  block_on(store.save_controller_decision(decision));
  decision.id = "r2:decision:s";
  decision.controller_run_id = "r2";
  block_on(store.save_controller_decision(decision));
  auto edge = job::JobControllerLineageEdge::from_json(parse(kEdge));
  block_on(store.save_controller_lineage_edge(edge));
  edge.id = "other";
  edge.controller_job_id = "job2";
  block_on(store.save_controller_lineage_edge(edge));
  block_on(store.flush());  // saves within the interval of the first one were held back

  job::SystemStore reloaded(root());
  block_on(reloaded.load());
  ASSERT_EQ(reloaded.controller_states.keys(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(job::get_controller_state(reloaded, "r1"), state);
  EXPECT_EQ(job::get_controller_state(reloaded, "r3"), std::nullopt);
  EXPECT_EQ(write(job::get_controller_iteration(reloaded, "r1:iter:s")->to_json()), kIteration);
  ASSERT_EQ(job::list_controller_decisions(reloaded).size(), 2u);
  auto of_r2 = job::list_controller_decisions(reloaded, "r2");
  ASSERT_EQ(of_r2.size(), 1u);
  EXPECT_EQ(of_r2[0].id, "r2:decision:s");
  EXPECT_TRUE(job::list_controller_decisions(reloaded, "r").empty());
  EXPECT_EQ(job::list_controller_lineage_edges(reloaded).size(), 2u);
  ASSERT_EQ(job::list_controller_lineage_edges(reloaded, "job2").size(), 1u);
  EXPECT_TRUE(job::controller_edge_exists(reloaded, "job", "r1:edge:root:s"));
  EXPECT_FALSE(job::controller_edge_exists(reloaded, "job2", "r1:edge:root:s"));

  // A repeated id keeps the place of its first occurrence and the record of its last.
  std::string later(kDecision);
  later.replace(later.find("accept"), 6, "reject");
  std::string other = write(decision.to_json());
  write_file("controller_decisions.json",
             R"({"decisions":[)" + std::string(kDecision) + "," + other + "," + later + "]}");
  block_on(reloaded.load());
  auto all = job::list_controller_decisions(reloaded);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].verdict, "reject");
  EXPECT_EQ(all[1].id, "r2:decision:s");
}

TEST_F(ControllerStoreTest, ABrokenFileFailsTheLoadNamingItAndIsRefusedForSaves) {
  {
    job::SystemStore store(root());
    block_on(store.save_controller_state(job::JobControllerState::from_json(parse(kState))));
    block_on(store.save_controller_iteration(job::JobControllerIteration::from_json(parse(kIteration))));
  }
  struct Case {
    std::string file;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"controller_states.json", R"({"states":[{"family":"f"}]})",
       "Failed to load controller states: JsonDecodeError((/states/0, Missing field updated_at))"},
      {"controller_states.json", "[]",
       "Failed to load controller states: JsonDecodeError((, Expected object to deserialize "
       "ControllerStateFile))"},
      {"controller_iterations.json", "{}",
       "Failed to load controller iterations: JsonDecodeError((, Missing field iterations))"},
      {"controller_lineage.json", R"({"edges":[)", "Failed to load controller lineage: "},
      {"controller_decisions.json", R"({"decisions":[{"id":"d"}]})",
       "Failed to load controller decisions: JsonDecodeError((/decisions/0, Missing field verdict))"},
  };
  std::string states = read("controller_states.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.text);
    std::string before = fs::exists(file(c.file)) ? read(c.file) : std::string();
    write_file(c.file, c.text);
    job::SystemStore store(root());
    std::string failure = error_text_of([&] { block_on(store.load()); });
    EXPECT_NE(failure.find(" FAILED: " + c.message), std::string::npos) << failure;
    EXPECT_EQ(store.refused_files().count(file(c.file)), 1u);
    if (c.file != "controller_states.json") EXPECT_TRUE(job::get_controller_state(store, "r1"));
    // An empty map never overwrites the stored records.
    if (c.file == "controller_states.json") {
      EXPECT_THROW(block_on(store.save_controller_state(job::JobControllerState::from_json(parse(kState)))),
                   job::StoreFileRefused);
    }
    EXPECT_EQ(read(c.file), c.text);
    if (before.empty())
      fs::remove(file(c.file));
    else
      write_file(c.file, before);
  }
  EXPECT_EQ(read("controller_states.json"), states);
}

// A held-back save whose file was broken meanwhile neither overwrites it nor keeps the load from
// reporting it.
TEST_F(ControllerStoreTest, AHeldBackSaveIntoAFileBrokenMeanwhileLeavesItToTheLoad) {
  job::SystemStore store(root());
  block_on(store.load());
  auto state = job::JobControllerState::from_json(parse(kState));
  block_on(store.save_controller_state(state));  // written at once
  state.controller_run_id = "r2";
  block_on(store.save_controller_state(state));  // within the interval: held back
  write_file("controller_states.json", "[]");
  for (int load = 0; load < 2; ++load) {
    std::string failure = error_text_of([&] { block_on(store.load()); });
    EXPECT_NE(failure.find(" FAILED: Failed to load controller states: "), std::string::npos) << failure;
  }
  EXPECT_EQ(read("controller_states.json"), "[]");
  EXPECT_THROW(block_on(store.save_controller_state(state)), job::StoreFileRefused);
  EXPECT_EQ(read("controller_states.json"), "[]");
}

}  // namespace
