#include "gateway/server/runs/pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/json/value.hpp"

namespace {

using gateway::protocol::Json;
using gateway::server::Pipeline;
using gateway::server::pipeline_stage;
using gateway::server::PipelineStatus;

std::string text(const Json& v) { return platform::json::write(v); }

Pipeline three_stages() {
  return gateway::server::pipeline(
      "p", "demo",
      {pipeline_stage("plan", "make a plan", std::nullopt, std::nullopt, std::nullopt),
       pipeline_stage("build", "build it", "m", "/tmp", "use ${plan}.output"),
       pipeline_stage("check", "check it", std::nullopt, std::nullopt, std::nullopt)},
      {}, 1);
}

TEST(PipelineStage, ResolveInputSubstitutesFirstOccurrenceAsJsonText) {
  boost::json::object results;
  results["plan"] = "a \"b\"";
  results["other"] = platform::json::parse(R"({"k":[1]})");
  struct Case {
    std::optional<std::string> tmpl;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "msg"},
      {"x ${plan}.output y ${plan}.output", R"(x "a \"b\"" y ${plan}.output)"},
      {"${other}.output ${missing}.output", R"({"k":[1]} ${missing}.output)"},
      {"${plan}", "${plan}"},  // not the placeholder form
  };
  for (const auto& c : cases) {
    auto stage = pipeline_stage("s", "msg", std::nullopt, std::nullopt, c.tmpl);
    EXPECT_EQ(stage.resolve_input(results), c.want) << c.tmpl.value_or("(none)");
  }
}

TEST(PipelineStage, PlaceholderInsideAnEarlierValueIsReplacedInTurn) {
  boost::json::object results;
  results["a"] = "${b}.output";
  results["b"] = 2;
  auto stage = pipeline_stage("s", "m", std::nullopt, std::nullopt, "${a}.output");
  EXPECT_EQ(stage.resolve_input(results), "\"2\"");
}

TEST(Pipeline, StageTransitionsAndProgress) {
  auto p = three_stages();
  EXPECT_EQ(text(p.next_task_json()),
            R"({"has_next":true,"stage_name":"plan","input":"make a plan","progress":0})");
  p = p.start(2);
  EXPECT_EQ(p.status, PipelineStatus::Running);
  EXPECT_EQ(p.stages[0].status, PipelineStatus::Running);

  p = p.advance_stage("plan", "P", 3);
  EXPECT_EQ(p.current_stage, 1);
  EXPECT_EQ(p.status, PipelineStatus::Running);
  EXPECT_EQ(p.stages[0].status, PipelineStatus::Completed);
  EXPECT_EQ(p.stages[1].status, PipelineStatus::Running);
  EXPECT_TRUE(p.has_current_stage("build"));
  EXPECT_FALSE(p.has_current_stage("plan"));
  auto next = p.get_next_task();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->second, "use \"P\"");
  EXPECT_DOUBLE_EQ(p.progress(), 1.0 / 3.0);

  p = p.fail_stage("build", "boom", 4);
  EXPECT_EQ(p.status, PipelineStatus::Failed);
  EXPECT_EQ(p.stages[1].error, "boom");
  // Starting again reruns the failed stage, which keeps its old error while it runs.
  p = p.start(5).advance_stage("build", "B", 6);
  EXPECT_EQ(
      text(p.stages[1].to_json()),
      R"({"name":"build","message":"build it","model":"m","cwd":"/tmp","input_template":"use ${plan}.output",)"
      R"("status":"Completed","result":"B","error":"boom","started_at":5,"completed_at":6})");
  p = p.advance_stage("check", 3, 7);
  EXPECT_EQ(p.status, PipelineStatus::Completed);
  EXPECT_EQ(p.current_stage, 3);
  EXPECT_FALSE(p.get_next_task());
  EXPECT_FALSE(p.has_current_stage("check"));
  EXPECT_EQ(text(p.next_task_json()), R"({"has_next":false,"progress":1})");
  EXPECT_EQ(text(p.results), R"({"plan":"P","build":"B","check":3})");
}

TEST(Pipeline, CancelLeavesTheRunningStageAndNoStagesMeansNoProgress) {
  auto p = three_stages().start(1).cancel(2);
  EXPECT_EQ(p.status, PipelineStatus::Cancelled);
  EXPECT_EQ(p.completed_at, 2);
  EXPECT_EQ(p.stages[0].status, PipelineStatus::Running);
  auto empty = gateway::server::pipeline("e", "empty", {}, {}, 1).start(2);
  EXPECT_EQ(empty.status, PipelineStatus::Running);
  EXPECT_DOUBLE_EQ(empty.progress(), 0.0);
  // Its next-task answer has no stage to give, and says so with the same progress: none done of none.
  EXPECT_EQ(text(empty.next_task_json()), R"({"has_next":false,"progress":0})");
  EXPECT_EQ(text(empty.to_json()),
            R"({"pipeline_id":"e","name":"empty","stages":[],"current_stage":0,"status":"Running",)"
            R"("results":{},"created_at":1,"started_at":2,"metadata":{}})");
}

TEST(PipelineManager, CreationOrderUuidIdsAndFinishedBound) {
  gateway::server::PipelineManager manager(
      trelmont::uuid::Generator(std::make_shared<trelmont::uuid::CounterSource>()), 1);
  auto a = manager.create("a", {}, {}, 1);
  auto b = manager.create("b", {}, {}, 1);
  EXPECT_EQ(a.pipeline_id.size(), 36U);
  EXPECT_EQ(a.pipeline_id[14], '4');
  EXPECT_NE(a.pipeline_id, b.pipeline_id);
  EXPECT_FALSE(manager.get("nope"));
  EXPECT_FALSE(manager.cancel_pipeline("nope", 2));
  ASSERT_TRUE(manager.cancel_pipeline(b.pipeline_id, 2));
  ASSERT_TRUE(manager.start_pipeline(a.pipeline_id, 2));
  EXPECT_EQ(manager.list().size(), 2U);
  EXPECT_EQ(manager.list()[0].name, "a");
  ASSERT_TRUE(manager.cancel_pipeline(a.pipeline_id, 3));
  ASSERT_EQ(manager.list().size(), 1U);  // the earlier created of the two finished ones goes
  EXPECT_EQ(manager.list()[0].name, "b");
}

TEST(PipelineParams, DecodingErrors) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"([])", "JsonDecodeError((, Expected object to deserialize CreatePipelineParams))"},
      {R"({"stages":[],"metadata":{}})", "JsonDecodeError((, Missing field name))"},
      {R"({"name":"n","metadata":{}})", "JsonDecodeError((, Missing field stages))"},
      {R"({"name":"n","stages":[]})", "JsonDecodeError((, Missing field metadata))"},
      {R"({"name":1,"stages":[],"metadata":{}})",
       "JsonDecodeError((/name, String::from_json: expected string))"},
      {R"({"name":"n","stages":[{"name":"a"}],"metadata":{}})",
       "JsonDecodeError((/stages/0, Missing field message))"},
      {R"({"name":"n","stages":[{"name":"a","message":"m","model":null}],"metadata":{}})",
       "JsonDecodeError((/stages/0/model, String::from_json: expected string))"},
  };
  for (const auto& c : cases) {
    try {
      (void)gateway::protocol::decode_document<gateway::server::CreatePipelineParams>(
          platform::json::parse(c.body));
      ADD_FAILURE() << c.body;
    } catch (const platform::json::DecodeError& e) {
      EXPECT_EQ(e.decode_text(), c.want) << c.body;
    }
  }
  auto ok = gateway::protocol::decode_document<gateway::server::AdvanceStageParams>(
      platform::json::parse(R"({"stage_name":"s","result":null})"));
  EXPECT_TRUE(ok.result.is_null());
  EXPECT_THROW((void)gateway::protocol::decode_document<gateway::server::FailStageParams>(
                   platform::json::parse(R"({"stage_name":"s"})")),
               platform::json::DecodeError);
}

}  // namespace
