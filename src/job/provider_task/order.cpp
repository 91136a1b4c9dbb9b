#include "job/provider_task/order.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "internal/text/text.hpp"
#include "job/analysis/contracts.hpp"
#include "job/paths.hpp"
#include "job/proposal/identity.hpp"
#include "job/provider_task/text.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

constexpr int kUnrankedPhase = 10;
constexpr int kExecutablePhaseLimit = 5;
constexpr std::int32_t kChildTimeoutMs = 600000;
constexpr std::int32_t kChildMaxTotalTokens = 24000;

std::string lower_trimmed(std::string_view text) {
  return internal::text::ascii_lower(platform::utf::trim_blanks(text));
}

boost::json::array strings_json(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

boost::json::value optional_json(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

AnalysisToolContract child_tool_contract() {
  AnalysisToolContract c;
  c.shell = c.list_files = c.glob_files = c.list_resources = c.read_resource = true;
  c.read_files = c.search_files = c.todo = c.file_write = c.patch_edit = true;
  c.unlimited_ocr = c.web_fetch = c.web_search = true;
  c.runtime_context = c.list_worktrees = c.delegate_run = c.enter_worktree = c.exit_worktree = false;
  return c;
}

}  // namespace

int provider_task_phase_rank(std::string_view kind) {
  auto k = lower_trimmed(kind);
  if (k == "bootstrap_gather") return 0;
  if (k == "source_materialize") return 1;
  if (k == "knowledge_revise") return 2;
  if (k == "review_finalize") return 3;
  if (k == "review") return 4;
  return kUnrankedPhase;
}

bool provider_task_is_planning_kind(std::string_view kind) {
  auto k = lower_trimmed(kind);
  return k == "planning" || k == "plan" || k.ends_with(".planning") || k.ends_with(".plan");
}

std::vector<ProviderTaskSpec> provider_task_execution_tasks(const std::vector<ProviderTaskSpec>& tasks) {
  std::vector<ProviderTaskSpec> candidates;
  for (const auto& task : tasks)
    if (!provider_task_is_planning_kind(task.kind)) candidates.push_back(task);
  if (candidates.empty()) candidates = tasks;
  std::vector<ProviderTaskSpec> bounded;
  for (const auto& task : candidates)
    if (provider_task_phase_rank(task.kind) < kExecutablePhaseLimit) bounded.push_back(task);
  if (bounded.empty()) bounded = std::move(candidates);
  // The position in the bounded list breaks ties, so the order is fully determined.
  std::vector<std::size_t> order(bounded.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    int ra = provider_task_phase_rank(bounded[a].kind), rb = provider_task_phase_rank(bounded[b].kind);
    if (ra != rb) return ra < rb;
    if (bounded[a].priority != bounded[b].priority) return bounded[a].priority > bounded[b].priority;
    return a < b;
  });
  std::vector<ProviderTaskSpec> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(bounded[i]));
  return out;
}

std::vector<ProviderTaskSpec> provider_task_followup_execution_tasks(const ProviderTaskBatch& batch,
                                                                     const ProviderTaskSpec& task) {
  auto order = provider_task_execution_tasks(batch.tasks);
  auto at = std::ranges::find(order, task.id, &ProviderTaskSpec::id);
  if (at == order.end()) return {};
  return {std::next(at), order.end()};
}

boost::json::object provider_task_step_metadata(std::string_view goal, std::string_view goal_id,
                                                const ProviderTaskSpec& task,
                                                const ProviderTaskCommand& command) {
  boost::json::object provider_command{
      {"provider_name", command.provider.name},
      {"command", command.program},
      {"args", strings_json(command.args)},
      {"task_args_prefix",
       strings_json(provider_metadata_string_array(command.provider.metadata, "task_args_prefix"))},
      {"cwd", optional_json(command.cwd)},
      {"workspace_root", command.workspace_root}};
  return boost::json::object{{"extension_goal", goal},
                             {"extension_goal_id", goal_id},
                             {"extension_task_id", task.id},
                             {"extension_task_spec", task.to_json()},
                             {"extension_task_kind", task.kind},
                             {"extension_priority", task.priority},
                             {"extension_requires_review", task.requires_review},
                             {"extension_target_pages", strings_json(task.target_pages)},
                             {"workspace_root", command.workspace_root},
                             {"provider_command", std::move(provider_command)},
                             {"timeout_ms", kChildTimeoutMs},
                             {"max_total_tokens", kChildMaxTotalTokens},
                             {"enable_tools", true},
                             {"web_search", true},
                             {"tool_contract", child_tool_contract().to_json()}};
}

std::string provider_task_substep_prompt(const ProviderTaskSpec& task) {
  std::string targets =
      task.target_pages.empty() ? "No explicit target pages were declared." : join_bullets(task.target_pages);
  return task.prompt +
         "\n\nProvider-owned narrowed execution task:\n- task_id: " + provider_task_result_task_id(task) +
         "\n- task_kind: " + task.kind + "\n\nDeclared target surfaces:\n" + targets +
         "\n\nExecute this narrowed task directly. Do not expand back into a broad plan unless you hit a " +
         "concrete blocker.";
}

JobProposal provider_task_child_proposal(std::string_view request_text, const ProviderTaskBatch& batch,
                                         const ProviderTaskCommand& command, const SubjobStepConfig& config,
                                         JobTime created_at) {
  auto chosen = provider_task_execution_tasks(batch.tasks);
  JobProposal proposal;
  proposal.id = human_readable_proposal_id(batch.goal, created_at, std::to_string(created_at));
  proposal.title = compact_title(batch.goal);
  proposal.request_text = std::string(request_text);
  proposal.summary = batch.summary;
  proposal.suggested_family = "extension";
  proposal.profile_id = config.child_profile;
  proposal.profile_metadata = boost::json::object{
      {"execution", boost::json::object{{"mode", optional_json(config.execution_mode)},
                                        {"target", optional_json(config.execution_target)}}},
      {"extension", boost::json::object{{"goal", batch.goal},
                                        {"goal_id", batch.goal_id},
                                        {"task_count", chosen.size()},
                                        {"deferred_task_count", batch.tasks.size() - chosen.size()}}}};
  proposal.status = JobProposalStatus::Draft;
  for (const auto& task : chosen) {
    proposal.steps.push_back(
        JobProposalStep{.id = "provider-task-" + safe_step_file_segment(task.id),
                        .title = compact_title(task.title),
                        .prompt = task.prompt,
                        .kind = "job.analysis",
                        .metadata = provider_task_step_metadata(batch.goal, batch.goal_id, task, command),
                        .child_profile = std::nullopt,
                        .execution_mode = config.execution_mode,
                        .execution_target = config.execution_target,
                        .include_parent_outputs = std::nullopt,
                        .max_depth = std::nullopt});
  }
  proposal.tags = {"job", "extension"};
  proposal.created_at = created_at;
  proposal.updated_at = created_at;
  return proposal;
}

}  // namespace job
