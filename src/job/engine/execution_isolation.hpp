#pragma once
// Execution isolation of analysis steps: a step may ask, through "execution_isolation" in its configuration
// metadata (searched through nested step metadata), to run in a managed git worktree of its own. The
// resolution plans the worktree, reuses an existing directory at its path or creates it, and yields the
// step's working directory with the `execution_isolation` metadata object:
//   {"mode","cwd","base_cwd","repo_root","task_key","branch_name","cleanup_policy","auto_created"}
// (plain strings or null, auto_created a boolean). Any failure on the way (no repository, git failing)
// leaves the step in its base directory without an object.
//
// When a run ends, the lifecycle's clean-up removes the worktrees its artifacts record with auto_created
// true whose cleanup_policy ("always", "on_finish", "on_success", "on_failure") matches the run's status,
// forced, each once, through the worktree service in its recorded repository; a failed removal is passed
// over. The handled paths go into one run event "execution_isolation.cleaned" and one log line. A worktree
// found already there (auto_created false) is never removed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;
class SystemStore;

enum class ExecutionIsolationMode { SharedWorkspace, GitWorktree };
std::string execution_isolation_mode_name(ExecutionIsolationMode mode);

struct ExecutionIsolationSpec {
  ExecutionIsolationMode mode = ExecutionIsolationMode::SharedWorkspace;
  std::string task_key;
  std::optional<std::string> base_dir;
  std::optional<std::string> branch_name;
  std::optional<std::string> commit;
  std::optional<std::string> cleanup_policy;  // lower case
  bool force_new_branch = false;
};

struct ExecutionIsolationResolution {
  std::string cwd;
  std::optional<boost::json::value> metadata;
};

// None without an "execution_isolation" object.
std::optional<ExecutionIsolationSpec> analysis_execution_isolation_spec(const WorkflowStepContext& context,
                                                                        const AnalysisStepConfig& config);
// <run id>-<step id>
std::string default_execution_isolation_task_key(const WorkflowStepContext& context);
boost::json::value execution_isolation_metadata(const ExecutionIsolationSpec& spec, std::string_view path,
                                                std::string_view base_cwd,
                                                const std::optional<std::string>& repo_root,
                                                bool auto_created);
// Never raises for planning, checking or creation failures.
platform::Task<ExecutionIsolationResolution> resolve_analysis_execution_isolation(WorkflowStepContext context,
                                                                                  AnalysisStepConfig config,
                                                                                  std::string base_cwd);
std::optional<boost::json::value> analysis_execution_isolation_metadata(const AnalysisExecution& execution);

bool execution_isolation_cleanup_matches(RunStatus status, std::string_view policy);
// Callers await these in the statement that calls them (docs/conventions.md, coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// The handled worktree paths, in handling order. Raises nothing of its own.
platform::Task<std::vector<std::string>> cleanup_run_execution_isolations(SystemStore& store, JobRun run);
// Raises the error of the event append.
platform::Task<void> cleanup_run_execution_isolation_artifacts(RuntimeManager& manager, const JobRun& run,
                                                               std::function<JobTime()> now,
                                                               const RunExecutionHooks& hooks);
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Subtasks that look like code work (an action keyword and a code-target keyword in title and prompt) of
// kind "job.analysis" ask for a worktree: {"execution_isolation":{"mode":"git_worktree","task_key":"<id>
// <title>","cleanup_policy":"on_success"}}; others get {}.
std::string normalized_isolation_text(std::string_view text);
bool contains_any_keyword(std::string_view text, const std::vector<std::string_view>& keywords);
bool subtask_prefers_git_worktree(std::string_view title, std::string_view prompt,
                                  std::optional<std::string_view> kind = std::nullopt);
boost::json::value subtask_execution_isolation_metadata(std::string_view id, std::string_view title,
                                                        std::string_view prompt,
                                                        std::optional<std::string_view> kind = std::nullopt);
// "git worktree · cleanup on success"; the mode text alone without a policy; none without an object.
std::optional<std::string> artifact_execution_isolation_label(const boost::json::value& metadata);

}  // namespace job
