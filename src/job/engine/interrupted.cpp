#include "job/engine/interrupted.hpp"

#include <utility>

#include "job/engine/run_events.hpp"
#include "job/engine/run_lock.hpp"
#include "job/engine/runtime_manager.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/read_bounds.hpp"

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
  std::string_view source;        // what the steps' ends were recovered from (recovered_from)
};

std::optional<StepsEnd> ended_by_steps(const SystemStore& store, const JobRun& run) {
  std::optional<JobDefinition> definition = store.get_definition(run.job_id);
  if (!definition || !definition->workflow_id) return std::nullopt;
  std::optional<WorkflowDefinition> workflow = store.get_workflow(*definition->workflow_id);
  if (!workflow) return std::nullopt;
  StepsEnd end;
  end.latest = run.started_at;
  bool failed = false, cancelled = false;
  std::vector<JobStepRun> ended;
  for (const WorkflowStepDefinition& step : workflow->steps) {
    std::optional<JobStepRun> step_run = store.get_step_run(run.id, step.id);
    if (!step_run || !run_status_is_terminal(step_run->status)) return std::nullopt;
    ended.push_back(*step_run);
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
  end.source = recovered_from(ended);
  return end;
}

bool has_step_records(const SystemStore& store, const std::string& run_id) {
  return !store.list_step_runs(run_id).empty();
}

// The summary of a run closed from `what` ("terminal step runs"): "Recovered workflow failure from ...".
std::string recovered_summary(RunStatus status, std::string_view what) {
  return "Recovered workflow " + std::string(run_end_kind(status).word) + " from " + std::string(what);
}

// The end event the rule appends, its data marking how the end was found ("recovered", "interrupted").
JobRunEvent end_event(const JobRun& run, RunStatus status, JobTime at, std::string message,
                      const char* marker) {
  return JobRunEvent{
      run.id, run.job_id,         std::string(run_end_kind(status).event_type), at, std::nullopt,
      status, std::move(message), boost::json::object{{marker, true}}};
}

}  // namespace

bool left_by_executor(const SystemStore& store, const JobRun& run, const std::vector<JobRunEvent>& logged) {
  if (run.status == RunStatus::Running) return true;
  return run.status == RunStatus::Pending && (logged_run_start(logged) || has_step_records(store, run.id));
}

std::optional<RunSettlement> decide_run_without_executor(const SystemStore& store, const JobRun& run,
                                                         const std::vector<JobRunEvent>& logged, JobTime now,
                                                         const std::optional<std::string>& ended_by) {
  if (!left_by_executor(store, run, logged)) return std::nullopt;
  RunSettlement out;
  if (auto end = logged_run_end(logged)) {
    const auto& [event, status] = *end;
    out.status = status;
    out.at = event.timestamp;
    out.summary = event.message;
    if (status == RunStatus::Failed) {
      out.summary = "Job execution failed";
      out.error = event.message;
    }
    out.message = "Job run " + run.id + " had ended (its log holds \"" + event.event_type +
                  "\") while its record still said " + run_status_name(run.status) +
                  ": its record now says " + platform::json::write(run_status_to_json(status));
  } else if (std::optional<StepsEnd> steps = ended_by_steps(store, run)) {
    out.status = steps->status;
    out.at = steps->latest.value_or(now);
    out.summary = recovered_summary(steps->status, steps->source);
    out.error = steps->error;
    out.event = end_event(run, steps->status, out.at, *out.summary, "recovered");
    out.message = "Job run " + run.id + " had ended its steps while its record still said " +
                  run_status_name(run.status) + ": " + *out.summary;
  } else {
    const std::string error =
        "Job run " + run.id + " was interrupted: " + ended_by.value_or("the process executing it ended");
    out.status = RunStatus::Failed;
    out.at = now;
    out.summary = "Job execution interrupted";
    out.error = error;
    out.event = end_event(run, RunStatus::Failed, now, error, "interrupted");
    out.message = error;
  }
  out.run = run;
  out.run.status = out.status;
  out.run.finished_at = out.at;
  if (out.summary) out.run.summary = out.summary;
  if (out.error) out.run.error = out.error;
  for (JobStepRun step : store.list_step_runs(run.id)) {
    if (run_status_is_terminal(step.status)) continue;
    step.status = out.status;
    step.finished_at = out.at;
    out.steps.push_back(std::move(step));
  }
  return out;
}

Task<std::optional<SettledRun>> settle_run_without_executor_locked(RuntimeManager& manager,
                                                                   std::string run_id, JobTime now,
                                                                   std::optional<std::string> ended_by) {
  SystemStore& store = manager.store;
  std::optional<JobRun> run = store.get_run(run_id);
  if (!run || (run->status != RunStatus::Running && run->status != RunStatus::Pending))
    co_return std::nullopt;
  // An unreadable log cannot show an end, nor a start: the run is settled by its steps or as interrupted
  // (a Pending one is left).
  std::vector<JobRunEvent> logged;
  if (co_await platform::failure_of([&]() -> Task<void> { logged = co_await store.list_run_events(run_id); }))
    logged.clear();
  std::optional<RunSettlement> decided = decide_run_without_executor(store, *run, logged, now, ended_by);
  if (!decided) co_return std::nullopt;
  auto as_read = [read = run->status](const std::optional<JobRun>& on_disk) {
    return !on_disk || on_disk->status == read;
  };
  std::vector<JobRunEvent> events;
  if (decided->event) events.push_back(std::move(*decided->event));
  std::optional<JobRun> settled = co_await manager.finish_run_if(
      run_id, decided->status, decided->at, as_read, std::move(decided->summary), std::move(decided->error),
      std::move(events));
  if (!settled) co_return std::nullopt;
  // The steps it left unended end with it.
  for (JobStepRun& step : decided->steps) co_await store.save_step_run(std::move(step));
  co_return SettledRun{std::move(*settled), std::move(decided->message)};
}

namespace {

// The root of `run` through its parents' records; none when a parent cannot be read or the parents loop.
Task<std::optional<std::string>> root_run_on_disk(const SystemStore& paths, const JobRun& run) {
  constexpr int kMaxDepth = 64;
  std::string id = run.id;
  std::optional<std::string> parent = run.parent_run_id;
  for (int depth = 0; parent; ++depth) {
    if (depth >= kMaxDepth) co_return std::nullopt;
    std::optional<JobRun> read;
    if (co_await platform::failure_of([&]() -> Task<void> {
          read = JobRun::from_json(
              platform::json::parse(trelmont::fsx::as_text(co_await trelmont::fsx::read_record_file(
                  paths.run_meta_file(*parent), trelmont::fsx::bounds::kJobFileBytes))));
        }))
      co_return std::nullopt;
    id = read->id;
    parent = read->parent_run_id;
  }
  co_return id;
}

}  // namespace

Task<std::optional<RunSettlement>> settlement_to_show(std::string store_root, JobRun run,
                                                      std::vector<JobStepRun> steps, JobTime now) {
  if (run.status != RunStatus::Running && run.status != RunStatus::Pending) co_return std::nullopt;
  SystemStore view(std::move(store_root));  // never loaded: its maps hold what is read here
  std::vector<JobRunEvent> logged;
  if (co_await platform::failure_of([&]() -> Task<void> { logged = co_await view.list_run_events(run.id); }))
    logged.clear();
  view.runs.set(run.id, run);
  for (JobStepRun& step : steps) {
    std::string key = step_run_key(step);  // before the move: argument order is unspecified
    view.step_runs.set(std::move(key), std::move(step));
  }
  if (!left_by_executor(view, run, logged)) co_return std::nullopt;
  std::optional<std::string> root = co_await root_run_on_disk(view, run);
  if (!root) co_return std::nullopt;
  std::optional<std::int32_t> owner;
  if (co_await platform::failure_of([&]() -> Task<void> {
        owner = co_await trelmont::fsx::query_lock_owner(run_lock_file(view, *root));
      }) ||
      owner)
    co_return std::nullopt;
  if (auto file = co_await try_load_json_file<DefinitionsIndexFile>(view.definitions_file())) {
    for (JobDefinition& definition : file->definitions) view.definitions.set(definition.id, definition);
    for (WorkflowDefinition& workflow : file->workflows) view.workflows.set(workflow.id, workflow);
  }
  co_return decide_run_without_executor(view, run, logged, now);
}

Task<std::optional<SettledRun>> settle_run_if_executor_gone(RuntimeManager& manager, std::string run_id,
                                                            JobTime now, SettleLog warn,
                                                            std::optional<std::string> ended_by) {
  SystemStore& store = manager.store;
  std::optional<JobRun> run = store.get_run(run_id);
  if (!run || (run->status != RunStatus::Running && run->status != RunStatus::Pending))
    co_return std::nullopt;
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
  std::optional<SettledRun> settled =
      co_await settle_run_without_executor_locked(manager, run_id, now, std::move(ended_by));
  lock.reset();
  if (settled) co_await warn(settled->message);
  co_return settled;
}

Task<std::vector<SettledRun>> settle_runs_without_executor(RuntimeManager& manager, JobTime now,
                                                           SettleLog warn,
                                                           std::function<bool(const JobRun&)> skip,
                                                           std::optional<std::string> ended_by) {
  std::vector<std::string> running;
  // A Pending run is the rule's only when its records show it started (its log is read under its lock).
  for (const auto& [id, run] : manager.store.runs)
    if ((run.status == RunStatus::Running ||
         (run.status == RunStatus::Pending && has_step_records(manager.store, id))) &&
        !(skip && skip(run)))
      running.push_back(id);
  std::vector<SettledRun> settled;
  for (const std::string& run_id : running) {
    std::optional<SettledRun> one;
    // A run whose settle cannot be saved stays as its file says, for the next to find; the others go on.
    if (std::exception_ptr failure = co_await platform::failure_of([&]() -> Task<void> {
          one = co_await settle_run_if_executor_gone(manager, run_id, now, warn, ended_by);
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
