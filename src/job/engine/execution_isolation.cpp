#include "job/engine/execution_isolation.hpp"

#include <set>
#include <utility>

#include "internal/worktree/worktree.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/quietly.hpp"
#include "job/store/store.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace job {

using platform::Task;

namespace {

const std::vector<std::string_view>& action_keywords() {
  static const std::vector<std::string_view> words = {"implement", "edit", "modify", "refactor", "rewrite",
                                                      "update",    "fix",  "patch",  "rename",   "change"};
  return words;
}

const std::vector<std::string_view>& code_target_keywords() {
  static const std::vector<std::string_view> words = {"code",
                                                      "file",
                                                      "files",
                                                      "module",
                                                      "function",
                                                      "repository",
                                                      "repo",
                                                      "source",
                                                      "implementation",
                                                      "implement requested change",
                                                      "worker request",
                                                      ".drr",
                                                      ".ts",
                                                      ".js",
                                                      ".py",
                                                      ".go",
                                                      ".rs",
                                                      ".java",
                                                      ".kt",
                                                      ".swift",
                                                      ".c",
                                                      ".cpp",
                                                      ".h"};
  return words;
}

// A trimmed string member that is not blank.
std::optional<std::string> trimmed_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = trim_job_text(v->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

boost::json::value optional_string(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

void replace_underscores(std::string& text) {
  for (char& c : text)
    if (c == '_') c = ' ';
}

// The isolation record of an artifact the clean-up acts on: (cwd, base_cwd, repo_root, policy).
struct CleanupRecord {
  std::string cwd, base_cwd, repo_root, policy;
};

std::optional<CleanupRecord> cleanup_record(const boost::json::value& metadata) {
  const auto* o = metadata.if_object();
  const auto* isolation = o ? o->if_contains("execution_isolation") : nullptr;
  const auto* iso = isolation ? isolation->if_object() : nullptr;
  if (!iso) return std::nullopt;
  auto text = [&](std::string_view key) -> const boost::json::string* {
    const auto* v = iso->if_contains(key);
    return v ? v->if_string() : nullptr;
  };
  const auto *mode = text("mode"), *cwd = text("cwd"), *base = text("base_cwd"), *repo = text("repo_root"),
             *policy = text("cleanup_policy");
  const auto* created = iso->if_contains("auto_created");
  if (!mode || *mode != "git_worktree" || !cwd || !base || !repo || !policy || !created ||
      !created->is_bool() || !created->get_bool())
    return std::nullopt;
  if (trim_job_text(*cwd).empty()) return std::nullopt;
  return CleanupRecord{std::string(*cwd), std::string(*base), std::string(*repo), std::string(*policy)};
}

// Forced removal in the recorded repository; whether it worked.
Task<bool> remove_worktree_quietly(CleanupRecord isolation) {
  co_return co_await completes([&] {
    return internal::worktree::remove_worktree_path(isolation.base_cwd, isolation.cwd, isolation.repo_root,
                                                    true);
  });
}

}  // namespace

std::string execution_isolation_mode_name(ExecutionIsolationMode mode) {
  return mode == ExecutionIsolationMode::GitWorktree ? "git_worktree" : "shared_workspace";
}

std::string default_execution_isolation_task_key(const WorkflowStepContext& context) {
  return context.run.id + "-" + context.step.id;
}

std::optional<ExecutionIsolationSpec> analysis_execution_isolation_spec(const WorkflowStepContext& context,
                                                                        const AnalysisStepConfig& config) {
  auto value = metadata_with_step_metadata(config.metadata, "execution_isolation");
  if (!value || !value->is_object()) return std::nullopt;
  const auto& o = value->get_object();
  ExecutionIsolationSpec spec;
  if (const auto* mode = o.if_contains("mode");
      mode && mode->is_string() && mode->get_string() == "git_worktree")
    spec.mode = ExecutionIsolationMode::GitWorktree;
  spec.task_key = trimmed_member(o, "task_key").value_or(default_execution_isolation_task_key(context));
  spec.base_dir = trimmed_member(o, "base_dir");
  spec.branch_name = trimmed_member(o, "branch_name");
  spec.commit = trimmed_member(o, "commit");
  if (auto policy = trimmed_member(o, "cleanup_policy")) spec.cleanup_policy = lower_ascii(*policy);
  const auto* force = o.if_contains("force_new_branch");
  spec.force_new_branch = force && force->is_bool() && force->get_bool();
  return spec;
}

boost::json::value execution_isolation_metadata(const ExecutionIsolationSpec& spec, std::string_view path,
                                                std::string_view base_cwd,
                                                const std::optional<std::string>& repo_root,
                                                bool auto_created) {
  return boost::json::object{{"mode", execution_isolation_mode_name(spec.mode)},
                             {"cwd", path},
                             {"base_cwd", base_cwd},
                             {"repo_root", optional_string(repo_root)},
                             {"task_key", spec.task_key},
                             {"branch_name", optional_string(spec.branch_name)},
                             {"cleanup_policy", optional_string(spec.cleanup_policy)},
                             {"auto_created", auto_created}};
}

Task<ExecutionIsolationResolution> resolve_analysis_execution_isolation(WorkflowStepContext context,
                                                                        AnalysisStepConfig config,
                                                                        std::string base_cwd) {
  auto spec = analysis_execution_isolation_spec(context, config);
  if (!spec || spec->mode != ExecutionIsolationMode::GitWorktree)
    co_return ExecutionIsolationResolution{base_cwd, std::nullopt};
  const std::optional<internal::worktree::WorktreeHandle> planned =
      co_await value_or_on_failure(std::optional<internal::worktree::WorktreeHandle>(), [&] {
        return internal::worktree::plan_worktree(base_cwd, spec->task_key, spec->base_dir, spec->branch_name);
      });
  if (!planned) co_return ExecutionIsolationResolution{base_cwd, std::nullopt};
  const internal::worktree::WorktreeHandle& plan = *planned;
  const bool present = co_await trelmont::fsx::exists_quietly(plan.path);
  if (!present && !co_await completes([&] {
        return internal::worktree::create_worktree(plan, spec->commit, spec->force_new_branch);
      }))
    co_return ExecutionIsolationResolution{base_cwd, std::nullopt};
  std::optional<std::string> repo_root;
  if (!plan.repo_root.empty()) repo_root = plan.repo_root;
  co_return ExecutionIsolationResolution{
      plan.path, execution_isolation_metadata(*spec, plan.path, base_cwd, repo_root, !present)};
}

std::optional<boost::json::value> analysis_execution_isolation_metadata(const AnalysisExecution& execution) {
  const auto* o = execution.metadata.if_object();
  if (!o) return std::nullopt;
  const auto* v = o->if_contains("execution_isolation");
  if (!v) return std::nullopt;
  return *v;
}

bool execution_isolation_cleanup_matches(RunStatus status, std::string_view policy) {
  if (policy == "always" || policy == "on_finish") return true;
  if (policy == "on_success") return status == RunStatus::Succeeded;
  if (policy == "on_failure") return status == RunStatus::Failed || status == RunStatus::Cancelled;
  return false;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::vector<std::string>> cleanup_run_execution_isolations(SystemStore& store, JobRun run) {
  std::set<std::string> seen;
  std::vector<std::string> handled;
  for (const ArtifactRecord& record : store.list_artifacts(run.id)) {
    auto isolation = cleanup_record(record.metadata);
    if (!isolation || seen.contains(isolation->cwd)) continue;
    if (!execution_isolation_cleanup_matches(run.status, isolation->policy)) continue;
    seen.insert(isolation->cwd);
    // A worktree that cannot be removed (gone already, git failing) is passed over: it still counts.
    co_await remove_worktree_quietly(*isolation);
    handled.push_back(isolation->cwd);
  }
  co_return handled;
}

Task<void> cleanup_run_execution_isolation_artifacts(RuntimeManager& manager, const JobRun& run,
                                                     std::function<JobTime()> now,
                                                     const RunExecutionHooks& hooks) {
  std::vector<std::string> paths = co_await cleanup_run_execution_isolations(manager.store, run);
  if (paths.empty()) co_return;
  boost::json::array listed;
  for (const auto& path : paths) listed.emplace_back(path);
  JobRunEvent event{.run_id = run.id,
                    .job_id = run.job_id,
                    .event_type = "execution_isolation.cleaned",
                    .timestamp = now(),
                    .step_id = std::nullopt,
                    .status = run.status,
                    .message = "Removed " + std::to_string(paths.size()) + " isolated worktree(s)",
                    .data = boost::json::object{{"paths", listed}}};
  co_await manager.store.append_run_event(std::move(event));
  co_await hooks.log_info("Cleaned up " + std::to_string(paths.size()) +
                          " execution isolation worktree(s) for run " + run.id);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::string normalized_isolation_text(std::string_view text) {
  return std::string(trim_job_text(lower_ascii(text)));
}

bool contains_any_keyword(std::string_view text, const std::vector<std::string_view>& keywords) {
  for (std::string_view keyword : keywords)
    if (text.find(keyword) != std::string_view::npos) return true;
  return false;
}

bool subtask_prefers_git_worktree(std::string_view title, std::string_view prompt,
                                  std::optional<std::string_view> kind) {
  if (trim_job_text(kind.value_or("job.analysis")) != "job.analysis") return false;
  std::string text = normalized_isolation_text(std::string(title) + "\n" + std::string(prompt));
  return contains_any_keyword(text, action_keywords()) && contains_any_keyword(text, code_target_keywords());
}

boost::json::value subtask_execution_isolation_metadata(std::string_view id, std::string_view title,
                                                        std::string_view prompt,
                                                        std::optional<std::string_view> kind) {
  if (!subtask_prefers_git_worktree(title, prompt, kind)) return boost::json::object();
  return boost::json::object{
      {"execution_isolation", boost::json::object{{"mode", "git_worktree"},
                                                  {"task_key", std::string(id) + " " + std::string(title)},
                                                  {"cleanup_policy", "on_success"}}}};
}

std::optional<std::string> artifact_execution_isolation_label(const boost::json::value& metadata) {
  const auto* o = metadata.if_object();
  const auto* isolation = o ? o->if_contains("execution_isolation") : nullptr;
  const auto* iso = isolation ? isolation->if_object() : nullptr;
  const auto* mode = iso ? iso->if_contains("mode") : nullptr;
  if (!mode || !mode->is_string()) return std::nullopt;
  std::string label(mode->get_string());
  replace_underscores(label);
  if (const auto* policy = iso->if_contains("cleanup_policy"); policy && policy->is_string()) {
    std::string text(policy->get_string());
    replace_underscores(text);
    return label + " \u00b7 cleanup " + text;
  }
  return label;
}

}  // namespace job
