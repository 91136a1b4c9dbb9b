#include "tools/delegate_run/delegate_run.hpp"

#include <gtest/gtest.h>

#include "tools/runtime_context/runtime_context.hpp"
#include "tools/test_support.hpp"

namespace tools::delegate_run {
namespace {

using testing::call;
using testing::failure_of;
using testing::text_of;

TEST(DelegateRun, MinimalRequestGetsTheDefaults) {
  EXPECT_EQ(
      text_of(call(create(), R"({"title":"  Survey  ","request_text":"\tList the modules\n"})")),
      R"({"title":"Survey","request_text":"List the modules","include_parent_outputs":true,"max_depth":2,)"
      R"("bounded":true,"step_kind":"job.delegate","step_config":{"request_text":"List the modules",)"
      R"("child_profile":null,"execution_mode":null,"execution_target":null,"include_parent_outputs":true,)"
      R"("max_depth":2,"delegation_title":"Survey","expected_output":null},"summary":"Delegation request )"
      R"(prepared for `job.delegate`. Title: Survey Max depth: 2 Parent outputs will be included."})");
}

TEST(DelegateRun, OptionalMembersAndTheirTypes) {
  EXPECT_EQ(
      text_of(call(create(), R"({"title":"T","request_text":"R","expected_output":" report ",)"
                             R"("child_profile":"fast","execution_mode":"   ","execution_target":7,)"
                             R"("include_parent_outputs":false,"max_depth":7})")),
      R"({"title":"T","request_text":"R","expected_output":"report","child_profile":"fast",)"
      R"("include_parent_outputs":false,"max_depth":4,"bounded":true,"step_kind":"job.delegate",)"
      R"("step_config":{"request_text":"R","child_profile":"fast","execution_mode":null,)"
      R"("execution_target":null,"include_parent_outputs":false,"max_depth":4,"delegation_title":"T",)"
      R"("expected_output":"report"},"summary":"Delegation request prepared for `job.delegate`. Title: T )"
      R"(Max depth: 4 Parent outputs will not be included."})");
  struct Case {
    const char* extra;
    int depth;
    bool include;
  } cases[] = {{R"("max_depth":0.5)", 1, true},
               {R"("max_depth":3.9)", 3, true},
               {R"("max_depth":100)", 4, true},
               {R"("max_depth":-5)", 1, true},
               {R"("max_depth":"3")", 2, true},
               {R"("include_parent_outputs":"no")", 2, true},
               {R"("include_parent_outputs":null)", 2, true},
               {R"("include_parent_outputs":true)", 2, true}};
  for (const auto& c : cases) {
    tool::AgentResult r = call(create(), std::string(R"({"title":"T","request_text":"R",)") + c.extra + "}");
    ASSERT_TRUE(r.ok()) << failure_of(r);
    EXPECT_EQ(r.value().json.at("max_depth"), c.depth) << c.extra;
    EXPECT_EQ(r.value().json.at("step_config").at("max_depth"), c.depth) << c.extra;
    EXPECT_EQ(r.value().json.at("include_parent_outputs"), c.include) << c.extra;
  }
}

TEST(DelegateRun, Failures) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"[]", "Error: 'title' and 'request_text' parameters are required"},
      {R"({"title":"T"})", "Error: 'title' and 'request_text' parameters are required"},
      {R"({"title":5,"request_text":"R"})", "Error: 'title' and 'request_text' parameters are required"},
      {R"({"title":"  ","request_text":""})", "Error: 'title' must not be blank"},
      {R"({"title":"T","request_text":" \n\t"})", "Error: 'request_text' must not be blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(call(create(), c.args)), c.message) << c.args;
}

TEST(RuntimeContext, HandsBackThePreparedRecord) {
  runtime_context::RuntimeContextResult only_cwd;
  only_cwd.cwd = "/w";
  EXPECT_EQ(text_of(call(runtime_context::create(only_cwd), "{}")), R"({"cwd":"/w","enabled_tools":[]})");

  runtime_context::RuntimeContextResult full;
  full.cwd = "/w";
  full.home = "/h";
  full.run_id = "r1";
  full.job_id = "j1";
  full.step_id = "s1";
  full.model_name = "m";
  full.execution_mode = "analysis";
  full.execution_target = "local";
  full.workspace_dir = "/w/ws";
  full.execution_isolation = platform::json::parse(R"({"kind":"worktree","paths":["/a"]})");
  full.enabled_tools = {"read_file", "runtime_context"};
  auto tool = runtime_context::create(full);
  const std::string expected =
      R"({"cwd":"/w","home":"/h","run_id":"r1","job_id":"j1","step_id":"s1","model_name":"m",)"
      R"("execution_mode":"analysis","execution_target":"local","workspace_dir":"/w/ws",)"
      R"("execution_isolation":{"kind":"worktree","paths":["/a"]},"enabled_tools":["read_file","runtime_context"]})";
  for (const char* args : {"{}", "null", R"([1,2])", R"({"x":1})"})
    EXPECT_EQ(text_of(call(tool, args)), expected) << args;
  EXPECT_EQ(
      testing::openai_json(tool),
      R"({"type":"function","function":{"name":"runtime_context","description":"Return the current )"
      R"(Tarnwick runtime context for this analysis step, including run identity, cwd, execution target, )"
      R"(isolation, and enabled tools.","parameters":{"type":"object","properties":{},"required":[]}}})");
}

}  // namespace
}  // namespace tools::delegate_run
