#include "job/provider_task/order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/paths.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::write;

job::ProviderTaskSpec task(std::string id, std::string kind, std::int32_t priority) {
  return {.id = std::move(id),
          .title = "Title " + kind,
          .kind = std::move(kind),
          .prompt = "do it",
          .priority = priority};
}

std::vector<std::string> ids(const std::vector<job::ProviderTaskSpec>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

TEST(ProviderTaskOrder, PhaseRanksAndPlanningKinds) {
  EXPECT_EQ(job::provider_task_phase_rank(" Source_Materialize\t"), 1);
  EXPECT_EQ(job::provider_task_phase_rank("review"), 4);
  EXPECT_EQ(job::provider_task_phase_rank("reviews"), 10);
  for (auto kind : {" PLANNING ", "plan", "wiki.plan", "book.planning"})
    EXPECT_TRUE(job::provider_task_is_planning_kind(kind)) << kind;
  for (auto kind : {"planner", "plans", "wikiplan"})
    EXPECT_FALSE(job::provider_task_is_planning_kind(kind)) << kind;
}

TEST(ProviderTaskOrder, ExecutionOrder) {
  struct Case {
    std::vector<job::ProviderTaskSpec> tasks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{task("g", "bootstrap_gather", 1), task("r", "review", 9), task("x", "custom", 5)}, {"g", "r"}},
      {{task("r", "review", 1), task("k2", "knowledge_revise", 1), task("p", "plan", 9),
        task("k1", "knowledge_revise", 3), task("s", "source_materialize", 0)},
       {"s", "k1", "k2", "r"}},
      {{task("a", "custom", 1), task("b", "other", 5), task("c", "custom", 1), task("p", "planning", 9)},
       {"b", "a", "c"}},
      {{task("p1", "plan", 1), task("p2", "wiki.plan", 4), task("p3", "PLANNING", 4)}, {"p2", "p3", "p1"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(job::provider_task_execution_tasks(c.tasks)), c.want);

  job::ProviderTaskBatch batch{
      .goal_id = "g",
      .goal = "G",
      .summary = "s",
      .tasks = {task("r", "review", 1), task("g", "bootstrap_gather", 1), task("x", "custom", 1)}};
  EXPECT_EQ(ids(job::provider_task_followup_execution_tasks(batch, batch.tasks[1])),
            std::vector<std::string>{"r"});
  EXPECT_TRUE(job::provider_task_followup_execution_tasks(batch, batch.tasks[0]).empty());
  EXPECT_TRUE(job::provider_task_followup_execution_tasks(batch, batch.tasks[2]).empty());
}

TEST(ProviderTaskOrder, SubstepPrompt) {
  auto t = task("t1", "review", 1);
  EXPECT_EQ(
      job::provider_task_substep_prompt(t),
      "do it\n\nProvider-owned narrowed execution task:\n- task_id: t1\n- task_kind: review\n\n"
      "Declared target surfaces:\nNo explicit target pages were declared.\n\n"
      "Execute this narrowed task directly. Do not expand back into a broad plan unless you hit a concrete "
      "blocker.");
  t.target_pages = {"wiki/a.md", "wiki/b.md"};
  EXPECT_NE(job::provider_task_substep_prompt(t).find("surfaces:\n- wiki/a.md\n- wiki/b.md\n\n"),
            std::string::npos);
}

TEST(ProviderTaskOrder, ChildProposalFromBatch) {
  job::ProviderTaskBatch batch{
      .goal_id = "goal-1",
      .goal = "Refresh the reef book",
      .summary = "Three tasks",
      .tasks = {task("rev", "review", 9), task("gather", "bootstrap_gather", 1), task("misc", "custom", 5)}};
  batch.tasks[0].target_pages = {"wiki/reef.md"};
  job::ProviderTaskCommand command{
      .provider = internal::resource_providers::RegisteredResourceProvider::make(
          "wiki-book", std::nullopt, std::nullopt, "extension", std::nullopt, std::nullopt, std::nullopt,
          platform::json::parse(R"({"workspace_root":"/ws","task_args_prefix":[" site ",""]})")),
      .program = "tool",
      .args = {"run"},
      .cwd = std::nullopt,
      .workspace_root = "/ws"};
  auto config = job::SubjobStepConfig::make("child request");
  config.child_profile = "writer";
  config.execution_mode = "provider";
  config.execution_target = "wiki-book";

  auto proposal = job::provider_task_child_proposal("child request", batch, command, config, 1700000000);
  EXPECT_EQ(proposal.title, "Refresh the reef book");
  EXPECT_EQ(proposal.request_text, "child request");
  EXPECT_EQ(proposal.summary, "Three tasks");
  EXPECT_EQ(proposal.suggested_family, "extension");
  EXPECT_EQ(proposal.profile_id, "writer");
  EXPECT_EQ(proposal.status, job::JobProposalStatus::Draft);
  EXPECT_EQ(proposal.tags, (std::vector<std::string>{"job", "extension"}));
  EXPECT_EQ(proposal.created_at, 1700000000);
  EXPECT_EQ(proposal.updated_at, 1700000000);
  EXPECT_TRUE(proposal.id.ends_with("-refresh-the-reef-book-170000")) << proposal.id;
  EXPECT_EQ(
      write(proposal.profile_metadata),
      R"({"execution":{"mode":"provider","target":"wiki-book"},)"
      R"("extension":{"goal":"Refresh the reef book","goal_id":"goal-1","task_count":2,"deferred_task_count":1}})");

  ASSERT_EQ(proposal.steps.size(), 2U);
  EXPECT_EQ(proposal.steps[0].id, "provider-task-" + job::safe_step_file_segment("gather"));
  EXPECT_EQ(proposal.steps[1].id, "provider-task-" + job::safe_step_file_segment("rev"));
  const auto& step = proposal.steps[1];
  EXPECT_EQ(step.kind, "job.analysis");
  EXPECT_EQ(step.title, "Title review");
  EXPECT_EQ(step.prompt, "do it");
  EXPECT_EQ(step.execution_mode, "provider");
  EXPECT_EQ(step.execution_target, "wiki-book");
  EXPECT_FALSE(step.child_profile);
  EXPECT_EQ(
      write(step.metadata),
      R"({"extension_goal":"Refresh the reef book","extension_goal_id":"goal-1","extension_task_id":"rev",)"
      R"("extension_task_spec":{"id":"rev","title":"Title review","kind":"review","prompt":"do it",)"
      R"("priority":9,"requires_review":false,"target_pages":["wiki/reef.md"]},"extension_task_kind":"review",)"
      R"("extension_priority":9,"extension_requires_review":false,"extension_target_pages":["wiki/reef.md"],)"
      R"("workspace_root":"/ws","provider_command":{"provider_name":"wiki-book","command":"tool",)"
      R"("args":["run"],"task_args_prefix":["site"],"cwd":null,"workspace_root":"/ws"},"timeout_ms":600000,)"
      R"("max_total_tokens":24000,"enable_tools":true,"web_search":true,"tool_contract":{"shell":true,)"
      R"("list_files":true,"glob_files":true,"list_resources":true,"read_resource":true,)"
      R"("runtime_context":false,"list_worktrees":false,"delegate_run":false,"enter_worktree":false,)"
      R"("exit_worktree":false,"read_files":true,"search_files":true,"todo":true,"file_write":true,)"
      R"("patch_edit":true,"unlimited_ocr":true,"web_fetch":true,"web_search":true}})");

  batch.tasks.clear();
  auto empty = job::provider_task_child_proposal("r", batch, command, config, 5);
  EXPECT_TRUE(empty.steps.empty());
  EXPECT_EQ(write(empty.profile_metadata.at("extension").at("task_count")), "0");
  EXPECT_EQ(write(empty.profile_metadata.at("extension").at("deferred_task_count")), "0");
}

}  // namespace
