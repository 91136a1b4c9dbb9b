#include "job/engine/interrupted.hpp"

#include <utility>

#include "job/engine/run_events.hpp"
#include "job/engine/run_lock.hpp"
#include "job/engine/runtime_manager.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace job {

using platform::Task;

namespace {

// How the run's steps ended, when every step of its workflow has a terminal step record.
struct StepsEnd {
  RunStatus status = RunStatus::Succeeded;
  std::optional<std::string> error;
  std::optional<JobTime> latest;  // the latest of the run's start and its steps' finishes
};

std::optional<StepsEnd> ended_by_steps(const SystemStore& store, const JobRun& run) {
  std::optional<JobDefinition> definition = store.get_definition(run.job_id);
  if (!definition || !definition->workflow_id) return std::nullopt;
  std::optional<WorkflowDefinition> workflow = store.get_workflow(*definition->workflow_id);
  if (!workflow) return std::nullopt;
  StepsEnd end;
  end.latest = run.started_at;
  bool failed = false, cancelled = false;
  for (const WorkflowStepDefinition& step : workflow->steps) {
    std::optional<JobStepRun> step_run = store.get_step_run(run.id, step.id);
    if (!step_run || !run_status_is_terminal(step_run->status)) return std::nullopt;
    if (step_run->status == RunStatus::Failed && !failed) {
      failed = true;
      end.error = step_run->error;
    }
    if (step_run->status == RunStatus::Cancelled) cancelled = true;
    std::optional<JobTime> at = step_run->finished_at ? step_run->finished_at : step_run->started_at;
    if (at && (!end.latest || job_time_diff(*at, *end.latest) > 0)) end.latest = at;
  }
  end.status = failed ? RunStatus::Failed : cancelled ? RunStatus::Cancelled : RunStatus::Succeeded;
  if (failed && !end.error) end.error = "a step of the run failed";
  return end;
}

}  // namespace

Task<std::optional<SettledRun>> settle_run_without_executor_locked(RuntimeManager& manager,
                                                                   std::string run_id, JobTime now) {
  SystemStore& store = manager.store;
  std::optional<JobRun> run = store.get_run(run_id);
  if (!run || run->status != RunStatus::Running) co_return std::nullopt;
  auto only_running = [](const std::optional<JobRun>& on_disk) {
    return !on_disk || on_disk->status == RunStatus::Running;
  };
  // An unreadable log cannot show an end: the run is settled by its steps or as interrupted.
  std::vector<JobRunEvent> logged;
  if (co_await platform::failure_of([&]() -> Task<void> { logged = co_await store.list_run_events(run_id); }))
    logged.clear();

  std::optional<JobRun> settled;
  std::string message;
  if (auto end = logged_run_end(logged)) {
    const auto& [event, status] = *end;
    std::optional<std::string> summary = event.message;
    std::optional<std::string> error;
    if (status == RunStatus::Failed) {
      summary = "Job execution failed";
      error = event.message;
    }
    settled = co_await manager.finish_run_if(run_id, status, event.timestamp, only_running,
                                             std::move(summary), std::move(error));
    message = "Job run " + run_id + " had ended (its log holds \"" + event.event_type +
              "\") while its record still said Running: its record now says " +
              platform::json::write(run_status_to_json(status));
  } else if (std::optional<StepsEnd> steps = ended_by_steps(store, *run)) {
    const JobTime at = steps->latest.value_or(now);
    std::string summary, event_type;
    switch (steps->status) {
      case RunStatus::Failed:
        summary = "Recovered workflow failure from terminal step runs";
        event_type = "job.failed";
        break;
      case RunStatus::Cancelled:
        summary = "Recovered workflow cancellation from terminal step runs";
        event_type = "job.cancelled";
        break;
      default:
        summary = "Recovered workflow completion from terminal step runs";
        event_type = "job.completed";
        break;
    }
    std::vector<JobRunEvent> events;
    events.push_back(JobRunEvent{run_id, run->job_id, event_type, at, std::nullopt, steps->status, summary,
                                 boost::json::object{{"recovered", true}}});
    settled = co_await manager.finish_run_if(run_id, steps->status, at, only_running, summary, steps->error,
                                             std::move(events));
    message = "Job run " + run_id + " had ended its steps while its record still said Running: " + summary;
  } else {
    const std::string error = "Job run " + run_id + " was interrupted: the process executing it ended";
    std::vector<JobRunEvent> events;
    events.push_back(JobRunEvent{run_id, run->job_id, "job.failed", now, std::nullopt, RunStatus::Failed,
                                 error, boost::json::object{{"interrupted", true}}});
    settled =
        co_await manager.finish_run_if(run_id, RunStatus::Failed, now, only_running,
                                       std::string("Job execution interrupted"), error, std::move(events));
    message = error;
  }
  if (!settled) co_return std::nullopt;
  co_return SettledRun{std::move(*settled), std::move(message)};
}

Task<std::optional<SettledRun>> settle_run_if_executor_gone(RuntimeManager& manager, std::string run_id,
                                                            JobTime now, SettleLog warn) {
  SystemStore& store = manager.store;
  std::optional<JobRun> run = store.get_run(run_id);
  if (!run || run->status != RunStatus::Running) co_return std::nullopt;
  // A parent on the way not in the map: whether the run has an executor cannot be told.
  const SystemStore::RootRun root = store.root_run_of(run_id);
  if (!root.complete) co_return std::nullopt;
  const std::string& owner = root.run_id;
  if (run_lock_held_here(store, owner)) co_return std::nullopt;
  std::optional<RunLock> lock;
  std::string unopened;
  try {
    lock.emplace(co_await acquire_run_lock(store, owner));
  } catch (const RunLockBusy&) {
    co_return std::nullopt;  // another process executes it
  } catch (const platform::OsError& e) {
    // A lock that cannot be opened (a planted link is never followed): whether the run has an executor
    // cannot be told, so it is left as it is, and the log says why.
    unopened = platform::error_text(e);
  }
  if (!lock) {
    co_await warn("Job run " + run_id + " was not settled: its run lock cannot be opened: " + unopened);
    co_return std::nullopt;
  }
  // Decided on the record as its file holds it now: an executor that ended it since this process read it
  // had the lock until then.
  if (std::exception_ptr unread =
          co_await platform::failure_of([&]() -> Task<void> { co_await store.take_in_run(run_id); })) {
    co_await warn("Job run " + run_id +
                  " was not settled: its record could not be read again: " + platform::error_text(unread));
    co_return std::nullopt;
  }
  std::optional<SettledRun> settled = co_await settle_run_without_executor_locked(manager, run_id, now);
  lock.reset();
  if (settled) co_await warn(settled->message);
  co_return settled;
}

Task<std::vector<SettledRun>> settle_runs_without_executor(RuntimeManager& manager, JobTime now,
                                                           SettleLog warn,
                                                           std::function<bool(const JobRun&)> skip) {
  std::vector<std::string> running;
  for (const auto& [id, run] : manager.store.runs)
    if (run.status == RunStatus::Running && !(skip && skip(run))) running.push_back(id);
  std::vector<SettledRun> settled;
  for (const std::string& run_id : running) {
    std::optional<SettledRun> one;
    // A run whose settle cannot be saved stays as its file says, for the next to find; the others go on.
    if (std::exception_ptr failure = co_await platform::failure_of([&]() -> Task<void> {
          one = co_await settle_run_if_executor_gone(manager, run_id, now, warn);
        })) {
      if (platform::is_cancellation(failure)) std::rethrow_exception(failure);
      co_await warn("Job run " + run_id + " could not be settled: " + platform::error_text(failure));
      continue;
    }
    if (one) settled.push_back(std::move(*one));
  }
  co_return settled;
}

}  // namespace job
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
