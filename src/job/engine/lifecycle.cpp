#include "job/engine/lifecycle.hpp"

#include <exception>
#include <utility>

#include "job/engine/execution_isolation.hpp"
#include "job/engine/run_lock.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/engine/runtime_manager.hpp"
#include "platform/error.hpp"

namespace job {

using platform::Task;

namespace {

// Callers await these in the statement that calls them.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

Task<void> finish_failed(RuntimeManager& manager, const std::string& run_id,
                         const std::function<JobTime()>& now, std::string summary, std::string error) {
  co_await manager.finish_run_with_status(run_id, RunStatus::Failed, now(), std::move(summary),
                                          std::move(error));
}

// The clean-up and on_run_finished for the run as the store holds it now; nothing when it has vanished.
Task<void> report_finished(RuntimeManager& manager, const std::string& run_id,
                           const std::function<JobTime()>& now, const JobDefinition& definition,
                           const RunExecutionHooks& hooks) {
  std::optional<JobRun> run = manager.store.get_run(run_id);
  if (!run) co_return;
  co_await cleanup_run_execution_isolation_artifacts(manager, *run, now, hooks);
  co_await hooks.on_run_finished(definition, *run);
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

RunAlreadyEnded::RunAlreadyEnded(std::string run_id, RunStatus status)
    : run_id_(std::move(run_id)), status_(status) {}

std::string RunAlreadyEnded::text() const {
  return "Job run " + run_id_ + " is already terminal: " + platform::json::write(run_status_to_json(status_));
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<void> execute_run_lifecycle(RuntimeManager& manager, std::string run_id, std::function<JobTime()> now,
                                 std::function<WorkflowEngine()> make_engine,
                                 std::optional<std::string> resume_instruction,
                                 WorkflowExecutionControl control, RunExecutionHooks hooks,
                                 std::optional<boost::json::value> input) {
  SystemStore& store = manager.store;
  std::optional<JobRun> run = store.get_run(run_id);
  if (!run) {
    co_await hooks.log_warn("Skipping unknown job run: " + run_id);
    co_return;
  }
  // One execution per run across processes: the lock is held until the lifecycle ends. The run's records
  // are then taken in again, as another process may have executed or cancelled it since this one read it.
  RunLock run_lock = co_await acquire_run_lock(store, run_id);
  co_await store.take_in_run(run_id);
  run = store.get_run(run_id);
  if (!run) co_return;
  if (run_status_is_terminal(run->status)) throw RunAlreadyEnded(run_id, run->status);
  const std::string job_id = run->job_id;
  std::optional<JobDefinition> definition = store.get_definition(job_id);
  if (!definition) {
    co_await hooks.log_warn("Skipping job run " + run_id + "; missing definition " + job_id);
    co_await finish_failed(manager, run_id, now, "Job execution failed", "Missing job definition: " + job_id);
    co_return;
  }

  JobRun prepared = co_await prepare_run_workspace(store, *definition, *run);
  if (!definition->workflow_id) {
    co_await hooks.log_warn("Skipping job run " + run_id + "; no workflow configured");
    co_await finish_failed(manager, run_id, now, "Job execution failed",
                           "Job " + job_id + " has no workflow_id");
    co_return;
  }

  co_await hooks.log_info("Starting job run " + job_id + " -> " + run_id + " in " +
                          prepared.workspace_dir.value_or("."));
  if (prepared.status != RunStatus::WaitingForInput) co_await hooks.on_run_started(*definition, prepared);

  std::optional<OrText<WorkflowRunOutcome>> result;
  std::exception_ptr crash;
  try {
    WorkflowEngine engine = make_engine();
    result.emplace(co_await engine.execute_run(run_id, now, std::move(resume_instruction), std::move(control),
                                               std::move(input)));
  } catch (...) {
    crash = std::current_exception();
  }
  if (crash && platform::is_cancellation(crash)) std::rethrow_exception(crash);

  if (result && result->ok()) {
    const WorkflowRunOutcome& outcome = result->value();
    co_await checkpoint_run_workspace(
        store, run_id,
        "tarnwick: run finished " + platform::json::write(run_status_to_json(outcome.run.status)));
    co_await hooks.log_info("Completed job run " + outcome.run.job_id + " -> " + outcome.run.id + " with " +
                            std::to_string(outcome.step_runs.size()) + " step(s)");
    co_await cleanup_run_execution_isolation_artifacts(manager, outcome.run, now, hooks);
    co_await hooks.on_run_finished(*definition, outcome.run);
    co_return;
  }

  if (result) {
    co_await checkpoint_run_workspace(store, run_id, "tarnwick: run ended with error");
    co_await hooks.log_warn("Job run " + run_id + " finished with error: " + result->text());
    co_await report_finished(manager, run_id, now, *definition, hooks);
    co_return;
  }

  std::string crash_text = "Job run " + run_id + " crashed before completion: " + platform::error_text(crash);
  co_await hooks.log_warn(crash_text);
  co_await finish_failed(manager, run_id, now, "Job execution crashed", crash_text);
  co_await checkpoint_run_workspace(store, run_id, "tarnwick: job crashed");
  co_await report_finished(manager, run_id, now, *definition, hooks);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
