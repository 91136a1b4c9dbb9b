#include "job/provider_task/selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/value.hpp"

namespace {

using platform::json::parse;

job::ProviderTaskBatch batch_of(std::initializer_list<std::string_view> ids) {
  job::ProviderTaskBatch batch{.goal_id = "g", .goal = "Goal", .summary = "s"};
  int priority = 0;
  for (auto id : ids)
    batch.tasks.push_back({.id = std::string(id),
                           .title = "Title " + std::string(id),
                           .kind = "custom",
                           .prompt = "p",
                           .priority = priority++});
  return batch;
}

TEST(ProviderTaskSelection, SelectsByIdOrTakesTheFirst) {
  auto batch = batch_of({"a", "b", "c"});
  EXPECT_EQ(job::select_provider_task_task(batch, "b").value().id, "b");
  EXPECT_EQ(job::select_provider_task_task(batch, std::nullopt).value().id, "a");
  EXPECT_EQ(job::select_provider_task_task(batch, " \t").value().id, "a");
  auto missing = job::select_provider_task_task(batch, "zz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.text(), "Provider task task batch does not contain task zz");
  auto empty = job::select_provider_task_task(batch_of({}), std::nullopt);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.text(), "Provider task task batch is empty");
}

TEST(ProviderTaskSelection, MetadataOverridesTheTask) {
  job::ProviderTaskSpec task{.id = "t",
                             .title = "Own title",
                             .kind = "custom",
                             .prompt = "p",
                             .priority = 4,
                             .requires_review = false,
                             .target_pages = {"wiki/own.md"}};
  struct Case {
    std::string_view metadata;
    std::string title;
    std::int32_t priority;
    bool review;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {R"({"extension_task_kind":"review"})", "Review pending book updates", 4, false, {"wiki/own.md"}},
      {R"({"extension_task_kind":"other","extension_priority":3.9})", "Own title", 3, false, {"wiki/own.md"}},
      {R"({"extension_priority":-3.9,"extension_requires_review":true})",
       "Own title",
       -3,
       true,
       {"wiki/own.md"}},
      {R"({"extension_priority":1e12,"extension_requires_review":"yes"})",
       "Own title",
       2147483647,
       false,
       {"wiki/own.md"}},
      {R"({"extension_priority":"5","extension_target_pages":[" ",2]})",
       "Own title",
       4,
       false,
       {"wiki/own.md"}},
      {R"({"step_metadata":{"extension_target_pages":["wiki/x.md"],"extension_priority":-1e12}})",
       "Own title",
       -2147483647 - 1,
       false,
       {"wiki/x.md"}},
  };
  for (const auto& c : cases) {
    auto out = job::normalize_provider_task_spec_from_metadata(parse(c.metadata), task);
    EXPECT_EQ(out.id, "t") << c.metadata;
    EXPECT_EQ(out.prompt, "p") << c.metadata;
    EXPECT_EQ(out.title, c.title) << c.metadata;
    EXPECT_EQ(out.priority, c.priority) << c.metadata;
    EXPECT_EQ(out.requires_review, c.review) << c.metadata;
    EXPECT_EQ(out.target_pages, c.pages) << c.metadata;
  }
  task.kind = "bootstrap_gather";
  EXPECT_EQ(job::normalize_provider_task_spec_from_metadata(parse("{}"), task).title,
            "Gather bootstrap materials");
}

TEST(ProviderTaskSelection, SpecFromMetadataDecodesOrIsNone) {
  auto good = parse(R"({"metadata":{"extension_task_spec":{"id":"s","title":"T","kind":"k","prompt":"p",)"
                    R"("priority":1,"requires_review":false,"target_pages":[]}}})");
  EXPECT_EQ(job::provider_task_spec_from_metadata(good)->id, "s");
  EXPECT_FALSE(job::provider_task_spec_from_metadata(parse(R"({"extension_task_spec":{"id":"s"}})")));
  EXPECT_FALSE(job::provider_task_spec_from_metadata(parse("{}")));
}

TEST(ProviderTaskSelection, WorkspaceRootSkillsToolsAndSingleResponse) {
  EXPECT_EQ(job::provider_task_effective_workspace_root("  ", " /ctx ", "/cwd"), "/ctx");
  EXPECT_EQ(job::provider_task_effective_workspace_root("/cmd", "/ctx", "/cwd"), "/cmd");
  EXPECT_EQ(job::provider_task_effective_workspace_root("", " ", " /cwd "), " /cwd ");

  job::AnalysisRequest request;
  request.preferred_skills = {"provider-task-execution", "wiki", "wiki"};
  request.tool_contract.todo = true;
  request.tool_contract.web_fetch = true;
  EXPECT_EQ(job::provider_task_preferred_skills(request, false),
            (std::vector<std::string>{"provider-task-execution", "wiki"}));
  EXPECT_EQ(job::provider_task_preferred_skills(request, true),
            (std::vector<std::string>{"provider-task-repair", "provider-task-execution", "wiki"}));
  auto contract = job::provider_task_tool_contract(request);
  EXPECT_FALSE(contract.todo);
  EXPECT_TRUE(contract.web_fetch);

  request.execution_mode = " Provider ";
  request.metadata = parse(R"({"extension_task_id":"t1","provider_force_single_response":false})");
  request.enable_tools = true;
  EXPECT_FALSE(job::provider_task_single_response_requested(request));
  request.enable_tools = false;
  EXPECT_TRUE(job::provider_task_single_response_requested(request));
  request.enable_tools = true;
  request.metadata = job::provider_task_execution_step_metadata(request.metadata, true);
  EXPECT_TRUE(job::provider_task_single_response_requested(request));
  request.execution_mode = "local";
  EXPECT_FALSE(job::provider_task_single_response_requested(request));

  auto meta = job::provider_task_execution_step_metadata(
      parse(R"({"a":1,"provider_force_single_response":true})"), false);
  EXPECT_EQ(platform::json::write(meta), R"({"a":1,"provider_force_single_response":false})");
  EXPECT_EQ(platform::json::write(job::provider_task_execution_step_metadata(parse("[1]"), true)),
            R"({"provider_force_single_response":true})");
}

}  // namespace
