#include "job/engine/lifecycle.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "job/engine/execution_isolation.hpp"
#include "job/engine/interrupted.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/run_lock.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/engine/runtime_manager.hpp"
#include "platform/disk_full.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace job {

using platform::Task;

namespace {

// Callers await these in the statement that calls them.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Whether a run read Pending shows that an execution started: its log says so, or it has step records
// (interrupted.hpp, left_by_executor); an unreadable log shows no start.
Task<bool> started_before(SystemStore& store, const JobRun& run) {
  if (run.status != RunStatus::Pending) co_return false;
  std::vector<JobRunEvent> logged;
  if (co_await platform::failure_of([&]() -> Task<void> { logged = co_await store.list_run_events(run.id); }))
    logged.clear();
  co_return left_by_executor(store, run, logged);
}

// The "job.failed" event of an execution that failed, to be logged with the record that says so; none when
// the run's log already holds an end of its latest execution (the engine logs an end before the record that
// says it, and a save after it may be what failed), so that the run has one end event.
Task<std::vector<JobRunEvent>> failed_event_unless_logged(SystemStore& store, const std::string& run_id,
                                                          JobTime at, const std::string& message) {
  std::vector<JobRunEvent> logged;
  // An unreadable log cannot show an end: the event is appended.
  if (co_await platform::failure_of([&]() -> Task<void> { logged = co_await store.list_run_events(run_id); }))
    logged.clear();
  std::optional<JobRun> run = store.get_run(run_id);
  std::vector<JobRunEvent> events;
  if (!run || logged_run_end(logged)) co_return events;
  events.push_back(JobRunEvent{run_id, run->job_id, "job.failed", at, std::nullopt, RunStatus::Failed,
                               message, boost::json::object{{"crashed", true}}});
  co_return events;
}

Task<void> finish_failed(RuntimeManager& manager, const std::string& run_id,
                         const std::function<JobTime()>& now, std::string summary, std::string error) {
  const JobTime at = now();
  std::vector<JobRunEvent> events = co_await failed_event_unless_logged(manager.store, run_id, at, error);
  co_await manager.finish_run_with_status(run_id, RunStatus::Failed, at, std::move(summary), std::move(error),
                                          std::move(events));
}

// A fault of the definition itself: reported once, never retried.
Task<void> finish_refused(RuntimeManager& manager, const std::string& run_id,
                          const std::function<JobTime()>& now, std::string summary, std::string error) {
  co_await manager.mark_run_failed_without_retry(run_id, now(), std::move(error), std::move(summary));
}

// on_run_finished, noted as called first.
Task<void> note_and_report(std::shared_ptr<bool> reported, RunExecutionHooks::RunHook finished,
                           JobDefinition definition, JobRun run) {
  *reported = true;
  co_await finished(std::move(definition), std::move(run));
}

// How often, and how far apart, the settle of a run whose execution failed tries again a save that could
// not be made (each save already waits its bound for the store lock). A save that a full disk refused is
// tried again for as long as the disk stays full: the run lock is held meanwhile, so nobody else settles
// the run (as interrupted, its cause lost), and once space is freed the run is stored with its own failure.
constexpr int kSettleAttempts = 5;
constexpr std::int64_t kSettlePauseMs = 1000;

// After the execution ended with an error (a save that met a busy store, a workspace step, a hook): the run
// is finished Failed unless its file already holds an end, the save tried again while it fails, and the
// map is made to hold what the file holds. on_run_finished then reports the run as it ended, so its chat
// gets the finish notice; a run saved Failed here keeps its job's retry policy.
Task<void> settle_failed_execution(RuntimeManager& manager, const std::string& run_id,
                                   const std::function<JobTime()>& now,
                                   const std::optional<JobDefinition>& definition,
                                   const RunExecutionHooks& hooks, const std::string& failure) {
  SystemStore& store = manager.store;
  const std::string error = "Job run " + run_id + " crashed before completion: " + failure;
  std::optional<JobRun> settled;
  bool done = false;
  bool waiting_for_space = false;
  std::exception_ptr last;
  for (int attempt = 0; !done; ++attempt) {
    if (attempt >= kSettleAttempts && !platform::is_disk_full(last)) break;
    if (attempt > 0 && !waiting_for_space && platform::is_disk_full(last)) {
      waiting_for_space = true;
      co_await hooks.log_warn("Job run " + run_id + " cannot save its end while the disk is full (" +
                              platform::error_text(last) + "): trying again until there is space");
    }
    if (attempt > 0) co_await platform::sleep_ms(kSettlePauseMs);
    last = co_await platform::failure_of([&]() -> Task<void> {
      bool ended_on_disk = false;
      const JobTime at = now();
      std::vector<JobRunEvent> events = co_await failed_event_unless_logged(store, run_id, at, error);
      settled = co_await manager.finish_run_if(
          run_id, RunStatus::Failed, at,
          [&ended_on_disk](const std::optional<JobRun>& on_disk) {
            ended_on_disk = on_disk && run_status_is_terminal(on_disk->status);
            return !ended_on_disk;
          },
          std::string("Job execution crashed"), error, std::move(events));
      done = true;
    });
  }
  // The map holds the file's record: the one just saved, or the end another save wrote, or (when no save
  // could be made) the record still on disk, which the next settle of interrupted runs finds.
  if (!settled) {
    (void)co_await platform::failure_of([&]() -> Task<void> {
      JobRun on_disk = JobRun::from_json(
          platform::json::parse(trelmont::fsx::as_text(co_await trelmont::fsx::read_record_file(
              store.run_meta_file(run_id), trelmont::fsx::bounds::kJobFileBytes))));
      if (on_disk.id == run_id) store.runs.set(run_id, std::move(on_disk));
    });
  }
  std::optional<JobRun> now_run = store.get_run(run_id);
  if (!done) {
    co_await hooks.log_warn("Job run " + run_id + " could not be settled after it failed: " + failure);
    co_return;
  }
  if (!now_run || !definition || !run_status_is_terminal(now_run->status)) co_return;
  (void)co_await platform::failure_of(hooks.on_run_finished(*definition, *now_run));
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

// The lifecycle once the run lock is held and the run taken in (`definition`: its job's, none when missing).
Task<void> execute_locked_run(RuntimeManager& manager, const JobRun& stored,
                              const std::optional<JobDefinition>& found_definition,
                              const std::function<JobTime()>& now,
                              const std::function<WorkflowEngine()>& make_engine,
                              std::optional<std::string> resume_instruction, WorkflowExecutionControl control,
                              const RunExecutionHooks& hooks, std::optional<boost::json::value> input);

}  // namespace

RunAlreadyEnded::RunAlreadyEnded(std::string run_id, RunStatus status)
    : run_id_(std::move(run_id)), status_(status) {}

std::string RunAlreadyEnded::text() const {
  return "Job run " + run_id_ + " is already terminal: " + platform::json::write(run_status_to_json(status_));
}

RunRecordUnread::RunRecordUnread(std::string run_id, std::string cause)
    : run_id_(std::move(run_id)), cause_(std::move(cause)) {}

std::string RunRecordUnread::text() const {
  return "Job run " + run_id_ + " was not started: its record could not be read again: " + cause_ +
         "; it is left for later";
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
  // are then taken in again, as another process may have executed or cancelled it since this one read it:
  // only the record read now, under the run lock, decides. A store lock another process holds is waited
  // for; past its bound the run is not executed on the older record but left as its file says.
  RunLock run_lock = co_await acquire_run_lock(store, run_id);
  if (std::exception_ptr unread =
          co_await platform::failure_of([&]() -> Task<void> { co_await store.take_in_run(run_id); })) {
    RunRecordUnread refused(run_id, platform::error_text(unread));
    co_await hooks.log_warn(refused.text());
    throw refused;
  }
  run = store.get_run(run_id);
  if (!run) co_return;
  if (run_status_is_terminal(run->status)) throw RunAlreadyEnded(run_id, run->status);
  std::optional<JobDefinition> definition = store.get_definition(run->job_id);
  if (run->status == RunStatus::Running || co_await started_before(store, *run)) {
    // Read Running under its lock, or Pending while its log or its step records show that it started (a
    // save of an older copy of its record): the execution that started it is gone (its process died, or its
    // task was cancelled). It is settled by the rule for such runs, never executed again from its first step.
    std::optional<SettledRun> settled;
    if (run_lock_owner_run(store, run_id) == run_id) {
      settled = co_await settle_run_without_executor_locked(manager, run_id, now());
      if (settled) co_await hooks.log_warn(settled->message);
    } else {
      // A child run: its root run's lock tells whether its executor is gone.
      settled = co_await settle_run_if_executor_gone(manager, run_id, now(), hooks.log_warn);
    }
    if (!settled) {
      std::optional<JobRun> now_run = store.get_run(run_id);
      if (now_run && run_status_is_terminal(now_run->status)) throw RunAlreadyEnded(run_id, now_run->status);
      throw RunLockBusy(run_id, std::nullopt);
    }
    if (definition && hooks.on_run_finished) co_await hooks.on_run_finished(*definition, settled->run);
    throw RunAlreadyEnded(run_id, settled->run.status);
  }
  // Whether the finish was reported, so that the settle below never reports it twice.
  auto reported = std::make_shared<bool>(false);
  RunExecutionHooks watched = hooks;
  if (hooks.on_run_finished)
    watched.on_run_finished = [reported, finished = hooks.on_run_finished](JobDefinition d, JobRun r) {
      return note_and_report(reported, finished, std::move(d), std::move(r));
    };
  auto failure = co_await platform::failure_of(
      execute_locked_run(manager, *run, definition, now, make_engine, std::move(resume_instruction),
                         std::move(control), watched, std::move(input)));
  if (!failure) co_return;
  // Never left Running because its end could not be saved: the run is settled (the run lock still held),
  // then the error goes on to the caller.
  co_await settle_failed_execution(manager, run_id, now, *reported ? std::nullopt : definition, hooks,
                                   platform::error_text(failure));
  std::rethrow_exception(failure);
}

namespace {

Task<void> execute_locked_run(RuntimeManager& manager, const JobRun& stored,
                              const std::optional<JobDefinition>& found_definition,
                              const std::function<JobTime()>& now,
                              const std::function<WorkflowEngine()>& make_engine,
                              std::optional<std::string> resume_instruction, WorkflowExecutionControl control,
                              const RunExecutionHooks& hooks, std::optional<boost::json::value> input) {
  SystemStore& store = manager.store;
  const std::string run_id = stored.id;
  const std::string job_id = stored.job_id;
  if (!found_definition) {
    co_await hooks.log_warn("Skipping job run " + run_id + "; missing definition " + job_id);
    co_await finish_refused(manager, run_id, now, "Job execution failed",
                            "Missing job definition: " + job_id);
    co_return;
  }
  const JobDefinition* definition = &*found_definition;

  JobRun prepared = co_await prepare_run_workspace(store, *definition, stored);
  if (!definition->workflow_id) {
    co_await hooks.log_warn("Skipping job run " + run_id + "; no workflow configured");
    co_await finish_refused(manager, run_id, now, "Job execution failed",
                            "Job " + job_id + " has no workflow_id");
    co_return;
  }

  co_await hooks.log_info("Starting job run " + job_id + " -> " + run_id + " in " +
                          prepared.workspace_dir.value_or("."));
  if (prepared.status != RunStatus::WaitingForInput) co_await hooks.on_run_started(*definition, prepared);

  std::optional<OrText<WorkflowRunOutcome>> result;
  std::exception_ptr crash = co_await platform::failure_of([&]() -> Task<void> {
    WorkflowEngine engine = make_engine();
    result.emplace(co_await engine.execute_run(run_id, now, std::move(resume_instruction), std::move(control),
                                               std::move(input)));
  });

  if (result && result->ok()) {
    const WorkflowRunOutcome& outcome = result->value();
    co_await checkpoint_run_workspace(
        store, run_id,
        "tarnwick: run finished " + platform::json::write(run_status_to_json(outcome.run.status)),
        std::nullopt, now);
    co_await hooks.log_info("Completed job run " + outcome.run.job_id + " -> " + outcome.run.id + " with " +
                            std::to_string(outcome.step_runs.size()) + " step(s)");
    co_await cleanup_run_execution_isolation_artifacts(manager, outcome.run, now, hooks);
    co_await hooks.on_run_finished(*definition, outcome.run);
    co_return;
  }

  if (result) {
    co_await checkpoint_run_workspace(store, run_id, "tarnwick: run ended with error", std::nullopt, now);
    co_await hooks.log_warn("Job run " + run_id + " finished with error: " + result->text());
    co_await report_finished(manager, run_id, now, *definition, hooks);
    co_return;
  }

  std::string crash_text = "Job run " + run_id + " crashed before completion: " + platform::error_text(crash);
  co_await hooks.log_warn(crash_text);
  co_await finish_failed(manager, run_id, now, "Job execution crashed", crash_text);
  co_await checkpoint_run_workspace(store, run_id, "tarnwick: job crashed", std::nullopt, now);
  co_await report_finished(manager, run_id, now, *definition, hooks);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
