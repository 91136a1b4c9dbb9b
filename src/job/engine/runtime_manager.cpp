#include "job/engine/runtime_manager.hpp"

#include <algorithm>
#include <utility>

#include "job/controller/hooks.hpp"
#include "job/controller/runs.hpp"
#include "job/engine/interrupted.hpp"
#include "job/engine/run_events.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

// The checkpoint a first stamp creates: the job and run named, no retry scheduled.
CheckpointRecord new_checkpoint(const JobRun& run) {
  CheckpointRecord c;
  c.job_id = run.job_id;
  c.last_run_id = run.id;
  c.retry_attempts = 0;
  return c;
}

}  // namespace

bool retry_due(JobTime now, JobTime next_retry_at) { return job_time_diff(now, next_retry_at) >= 0; }

RuntimeManager::RuntimeManager(const std::string& store_root)
    : store(store_root), checkpoints(trelmont::pathx::join(store_root, "checkpoints")) {}

Task<void> RuntimeManager::load() { co_await load_with(std::nullopt); }

Task<void> RuntimeManager::load_runs_only(std::vector<std::string> run_ids) {
  co_await load_with(std::move(run_ids));
}

Task<void> RuntimeManager::load_with(std::optional<std::vector<std::string>> only_runs) {
  if (only_runs)
    co_await store.load_runs_only(std::move(*only_runs));
  else
    co_await store.load();
  co_await checkpoints.load();
  // The runs that say Running with nobody executing them are settled by the one rule for such runs, now
  // that the store and the checkpoints are in; what it settled is kept for the front end's notices.
  std::vector<SettledRun> settled = co_await settle_runs_without_executor(
      *this, settle_clock ? settle_clock() : job_time_from_epoch_ms(epoch_ms_now()),
      [this](std::string line) {
        return settle_log ? settle_log(std::move(line)) : run_events_logger().warn(std::move(line));
      });
  for (SettledRun& one : settled) settled_at_load_.push_back(std::move(one.run));
  OrderedMap<std::string> rebuilt;
  for (const auto& [id, run] : store.runs)
    if (run.status == RunStatus::Running) rebuilt.set(run.job_id, id);
  clear_map(active_runs);
  for (const auto& [job_id, run_id] : rebuilt) active_runs.set(job_id, run_id);
}

std::vector<JobRun> RuntimeManager::take_settled_at_load() { return std::exchange(settled_at_load_, {}); }

Task<void> RuntimeManager::register_definition(JobDefinition definition) {
  co_await store.save_definition(std::move(definition));
}

Task<void> RuntimeManager::register_workflow(WorkflowDefinition workflow) {
  co_await store.save_workflow(std::move(workflow));
}

std::optional<std::string> RuntimeManager::active_run_id(std::string_view job_id) const {
  if (const std::string* run_id = active_runs.find(job_id)) return *run_id;
  return std::nullopt;
}

bool RuntimeManager::is_job_active(std::string_view job_id) const { return active_runs.contains(job_id); }

Task<void> RuntimeManager::save_checkpoint(CheckpointRecord checkpoint) {
  co_await checkpoints.save_checkpoint(std::move(checkpoint));
}

void RuntimeManager::release(const JobRun& run) {
  const std::string* holder = active_runs.find(run.job_id);
  if (holder && *holder == run.id) active_runs.erase(run.job_id);
}

Task<bool> RuntimeManager::save_run_and_checkpoint(JobRun run, std::function<void()> after_save,
                                                   CheckpointStamp stamp, std::vector<JobRunEvent> then_log,
                                                   FinishGuard keep) {
  const std::uint64_t generation = checkpoints.generation();
  CheckpointRecord checkpoint = stamp(checkpoints.get(run.job_id));
  std::optional<std::function<void()>> write = checkpoints.blocking_write(checkpoint);
  // A job id the checkpoint store refuses: its refusal is raised where the checkpoint's write would be, so
  // that the run's record and its events are saved in the store's order all the same (an ended run's end
  // event, then its record), and the refusal is raised once they are.
  if (!write) write = [job_id = checkpoint.job_id] { throw InvalidCheckpointJobId(job_id); };
  bool record_written = false;  // the follow-up only starts once the run's record is written
  RecordFollowUp then{[&record_written, write = std::move(*write)] {
                        record_written = true;
                        write();
                      },
                      std::move(then_log)};
  // Caught by hand: a cancel after the record was written must still run after_save and remember the
  // checkpoint before it goes on.
  std::exception_ptr failure;
  try {
    if (keep) {
      if (!co_await store.save_run_if(run, keep, std::move(then))) co_return false;
    } else {
      co_await store.save_run(run, std::move(then));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !record_written) std::rethrow_exception(failure);
  if (after_save) after_save();
  // Map after file, as the write may have failed: save_checkpoint changes the map even then.
  checkpoints.remember(checkpoint);
  if (failure) std::rethrow_exception(failure);
  if (checkpoints.generation() != generation + 1) {
    // Another stamp came while the call ran: this one goes on top of it.
    co_await save_checkpoint(stamp(checkpoints.get(run.job_id)));
  }
  co_return true;
}

Task<void> RuntimeManager::record_reserved_run(JobRun run, std::optional<JobDefinition> definition,
                                               JobTime now) {
  auto stamp = [&run, now](const std::optional<CheckpointRecord>& existing) {
    CheckpointRecord checkpoint = existing.value_or(new_checkpoint(run));
    checkpoint.last_triggered_at = now;
    checkpoint.last_run_id = run.id;
    if (run.trigger == TriggerSource::recovery()) checkpoint.next_retry_at.reset();
    return checkpoint;
  };
  // The record is saved again with the checkpoint only over the very record the claim wrote: from the
  // claim on, the run is on disk for every process, and one that started (or cancelled) it meanwhile, while
  // this save waited for the store lock, keeps its record; the checkpoint is then saved on its own.
  auto as_claimed = [claimed = json_text(run)](const std::optional<JobRun>& on_disk) {
    return !on_disk || json_text(*on_disk) == claimed;
  };
  // Caught by hand: the release below must run on a cancel too.
  std::exception_ptr failure;
  try {
    if (definition && is_controller_definition(*definition)) {
      (void)co_await store.save_run_if(run, as_claimed);
      co_await ensure_controller_records_for_run(store, *definition, run, now);
      // Stamped from the checkpoint as it is after those writes, so a stamp made meanwhile is kept.
      co_await save_checkpoint(stamp(checkpoints.get(run.job_id)));
    } else if (!co_await save_run_and_checkpoint(run, {}, stamp, {}, as_claimed)) {
      co_await save_checkpoint(stamp(checkpoints.get(run.job_id)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (platform::is_cancellation(failure)) {
    // The caller never receives the run, so it must not go on holding the job.
    release(run);
    std::rethrow_exception(failure);
  }
  // The run's record is stored (claim_run_id), so the run exists for every process that loads the store:
  // it is given to the caller, which starts it, rather than left Pending for someone else to start while
  // the caller answers a failure. What could not be written follows with the next save of its file: the
  // controller records are in their maps, and the checkpoint's stamp is made in the map here (stamping
  // again changes nothing), so that the trigger counts for the schedule and a retry is not made twice.
  checkpoints.remember(stamp(checkpoints.get(run.job_id)));
}

Task<JobRun> RuntimeManager::claim_run_id(JobRun run) {
  const std::string job_id = run.job_id;
  const std::string asked = run.id;
  // The caller never receives the run when its save fails, a cancel too, so it must not go on holding the
  // job.
  auto let_go = platform::defer([&] {
    const std::string* holder = active_runs.find(job_id);
    if (holder && *holder == asked) active_runs.erase(job_id);
  });
  run = co_await store.save_new_run(std::move(run));
  let_go.dismiss();
  // The job's entry names the id the store gave.
  if (const std::string* holder = active_runs.find(job_id); holder && *holder == asked)
    active_runs.set(job_id, run.id);
  co_return run;
}

Task<OrText<JobRun>> RuntimeManager::create_run(std::string run_id, std::string job_id, TriggerSource trigger,
                                                JobTime now, std::optional<std::string> parent_run_id,
                                                std::optional<std::string> parent_step_id,
                                                std::int32_t depth) {
  if (is_job_active(job_id))
    co_return OrText<JobRun>::refused("Job " + job_id + " already has an active run");
  std::optional<JobDefinition> definition = store.get_definition(job_id);
  if (!definition) co_return OrText<JobRun>::refused("Unknown job definition: " + job_id);

  JobRun run;
  run.id = std::move(run_id);
  run.job_id = std::move(job_id);
  run.trigger = std::move(trigger);
  run.parent_run_id = std::move(parent_run_id);
  run.parent_step_id = std::move(parent_step_id);
  run.depth = depth;
  run.status = RunStatus::Pending;
  run.attempt = 1;

  // Reserved before the first await: a second creation for this job, while this one writes, is refused.
  active_runs.set(run.job_id, run.id);
  run = co_await claim_run_id(std::move(run));
  co_await record_reserved_run(run, std::move(definition), now);
  co_return run;
}

Task<OrText<JobRun>> RuntimeManager::trigger_definition(std::string run_id, std::string job_id,
                                                        TriggerSource trigger, JobTime now,
                                                        std::optional<std::string> parent_run_id,
                                                        std::optional<std::string> parent_step_id,
                                                        std::int32_t depth) {
  co_return co_await create_run(std::move(run_id), std::move(job_id), std::move(trigger), now,
                                std::move(parent_run_id), std::move(parent_step_id), depth);
}

Task<std::optional<JobRun>> RuntimeManager::mark_running(std::string run_id, JobTime now, bool resumed,
                                                         std::vector<JobRunEvent> then_log) {
  std::optional<JobRun> found = store.get_run(run_id);
  if (!found) co_return std::nullopt;
  JobRun run = std::move(*found);
  // Decided under the store lock against the run's file: a run is marked Running only from the status its
  // executor read (an older copy of a run that another process started or ended since never starts it
  // again).
  const RunStatus read_status = run.status;
  auto from_read_status = [read_status](const std::optional<JobRun>& on_disk) {
    return !on_disk || on_disk->status == read_status;
  };
  run.status = RunStatus::Running;
  if (resumed) {
    run.finished_at.reset();
    run.summary.reset();
    run.error.reset();
  } else {
    run.started_at = now;
  }
  const bool kept = co_await save_run_and_checkpoint(
      run, [&] { active_runs.set(run.job_id, run.id); },
      [&](const std::optional<CheckpointRecord>& existing) {
        CheckpointRecord checkpoint = existing.value_or(new_checkpoint(run));
        if (!existing) checkpoint.last_triggered_at = resumed ? run.started_at : std::optional<JobTime>(now);
        checkpoint.last_started_at = now;
        checkpoint.last_run_id = run.id;
        return checkpoint;
      },
      std::move(then_log), from_read_status);
  if (!kept) co_return std::nullopt;
  co_return run;
}

Task<std::optional<JobRun>> RuntimeManager::mark_run_started(std::string run_id, JobTime now,
                                                             std::vector<JobRunEvent> then_log) {
  co_return co_await mark_running(std::move(run_id), now, false, std::move(then_log));
}

Task<std::optional<JobRun>> RuntimeManager::mark_run_resumed(std::string run_id, JobTime now,
                                                             std::vector<JobRunEvent> then_log) {
  co_return co_await mark_running(std::move(run_id), now, true, std::move(then_log));
}

Task<std::optional<JobRun>> RuntimeManager::finish_run_with_status(std::string run_id, RunStatus status,
                                                                   JobTime now,
                                                                   std::optional<std::string> summary,
                                                                   std::optional<std::string> error,
                                                                   std::vector<JobRunEvent> then_log) {
  co_return co_await finish_run_if(std::move(run_id), status, now, {}, std::move(summary), std::move(error),
                                   std::move(then_log));
}

Task<std::optional<JobRun>> RuntimeManager::finish_run_if(std::string run_id, RunStatus status, JobTime now,
                                                          FinishGuard keep,
                                                          std::optional<std::string> summary,
                                                          std::optional<std::string> error,
                                                          std::vector<JobRunEvent> then_log) {
  co_return co_await finish_run(std::move(run_id), status, now, std::move(keep), std::move(summary),
                                std::move(error), std::move(then_log), true);
}

Task<std::optional<JobRun>> RuntimeManager::mark_run_failed_without_retry(
    std::string run_id, JobTime now, std::string error, std::optional<std::string> summary) {
  co_return co_await finish_run(std::move(run_id), RunStatus::Failed, now, {}, std::move(summary),
                                std::move(error), {}, false);
}

Task<std::optional<JobRun>> RuntimeManager::finish_run(std::string run_id, RunStatus status, JobTime now,
                                                       FinishGuard keep, std::optional<std::string> summary,
                                                       std::optional<std::string> error,
                                                       std::vector<JobRunEvent> then_log, bool retry) {
  std::optional<JobRun> found = store.get_run(run_id);
  if (!found) co_return std::nullopt;
  JobRun run = std::move(*found);
  run.status = status;
  run.finished_at = now;
  if (summary) run.summary = std::move(summary);
  if (error) run.error = std::move(error);

  const bool kept = co_await save_run_and_checkpoint(
      run,
      // Only the job's entry for this run is released: a finish of some other run of the job (a stale
      // execution, a child finishing late) must not free a job whose current run is still going.
      [&] { release(run); },
      [&](const std::optional<CheckpointRecord>& existing) {
        CheckpointRecord checkpoint = existing.value_or(new_checkpoint(run));
        if (!existing) {
          checkpoint.last_triggered_at = run.started_at;
          checkpoint.last_started_at = run.started_at;
        }
        checkpoint.last_completed_at = now;
        if (status == RunStatus::Succeeded) checkpoint.last_success_at = now;
        checkpoint.last_run_id = run.id;
        switch (status) {
          case RunStatus::WaitingForInput:
          case RunStatus::Succeeded:
          case RunStatus::Cancelled:
            checkpoint = clear_retry_state(std::move(checkpoint));
            break;
          case RunStatus::Failed:
            checkpoint = retry ? with_failure_retry_state(run, std::move(checkpoint), now)
                               : clear_retry_state(std::move(checkpoint));
            break;
          case RunStatus::Pending:
          case RunStatus::Running:
            break;
        }
        return checkpoint;
      },
      std::move(then_log), std::move(keep));
  if (!kept) co_return std::nullopt;
  co_return run;
}

Task<std::optional<JobRun>> RuntimeManager::mark_run_succeeded(std::string run_id, JobTime now,
                                                               std::optional<std::string> summary) {
  co_return co_await finish_run_with_status(std::move(run_id), RunStatus::Succeeded, now, std::move(summary));
}

Task<std::optional<JobRun>> RuntimeManager::mark_run_failed(std::string run_id, JobTime now,
                                                            std::string error,
                                                            std::optional<std::string> summary) {
  co_return co_await finish_run_with_status(std::move(run_id), RunStatus::Failed, now, std::move(summary),
                                            std::move(error));
}

Task<std::optional<JobRun>> RuntimeManager::mark_run_waiting_for_input(std::string run_id, JobTime now,
                                                                       std::optional<std::string> summary) {
  co_return co_await finish_run_with_status(std::move(run_id), RunStatus::WaitingForInput, now,
                                            std::move(summary));
}

Task<std::optional<JobRun>> RuntimeManager::cancel_run(std::string run_id, JobTime now,
                                                       std::optional<std::string> summary) {
  co_return co_await finish_run_with_status(std::move(run_id), RunStatus::Cancelled, now, std::move(summary));
}

std::optional<RetryPolicy> RuntimeManager::definition_retry_policy(std::string_view job_id) const {
  const JobDefinition* definition = store.definitions.find(job_id);
  if (!definition) return std::nullopt;
  return definition->retry_policy;
}

CheckpointRecord RuntimeManager::with_failure_retry_state(const JobRun& failed_run,
                                                          CheckpointRecord checkpoint, JobTime now) const {
  std::optional<RetryPolicy> policy = definition_retry_policy(failed_run.job_id);
  // max_attempts counts every attempt, the first run's included: the run that failed was attempt
  // retry_attempts + 1, so a retry is due only while that is below the bound.
  if (!policy || checkpoint.retry_attempts + 1 >= policy->max_attempts)
    return clear_retry_state(std::move(checkpoint));
  checkpoint.retry_attempts += 1;
  checkpoint.next_retry_at = job_time_add(now, policy->backoff_ms.value_or(0));
  checkpoint.retry_source_run_id = failed_run.id;
  return checkpoint;
}

CheckpointRecord RuntimeManager::clear_retry_state(CheckpointRecord checkpoint) {
  checkpoint.retry_attempts = 0;
  checkpoint.next_retry_at.reset();
  checkpoint.retry_source_run_id.reset();
  return checkpoint;
}

std::vector<JobDefinition> RuntimeManager::due_definitions(JobTime now) const {
  std::vector<JobDefinition> due;
  for (const auto& [id, definition] : store.definitions) {
    if (!definition.enabled || is_job_active(id)) continue;
    if (!definition.schedule || !definition.schedule->interval_minutes) continue;
    const std::int32_t minutes = *definition.schedule->interval_minutes;
    // Longer intervals are refused when a definition is saved; a file edited by hand is held to the limit.
    if (minutes <= 0 || minutes > kMaxScheduleIntervalMinutes) continue;
    std::optional<CheckpointRecord> checkpoint = checkpoints.get(id);
    if (checkpoint) {
      if (checkpoint->next_retry_at) continue;
      const JobTime reference =
          checkpoint->last_triggered_at.value_or(checkpoint->last_started_at.value_or(0));
      if (reference != 0) {
        const std::int32_t elapsed = job_time_diff(now, reference);
        // A reference ahead of now only appears after a silence of 2^31 ms or more, when the 32-bit times
        // have wrapped past it: the interval has long passed.
        if (elapsed >= 0 && elapsed < minutes * 60000) continue;
      }
    }
    due.push_back(definition);
  }
  return due;
}

Task<std::vector<JobRun>> RuntimeManager::trigger_due_definitions(JobTime now,
                                                                  std::function<std::string()> new_run_id) {
  std::vector<JobRun> created;
  std::vector<std::string> served;
  for (const CheckpointRecord& record : checkpoints.list()) {
    if (is_job_active(record.job_id)) continue;
    if (!record.next_retry_at || !retry_due(now, *record.next_retry_at)) continue;
    OrText<JobRun> run = co_await trigger_retry_run(new_run_id(), record.job_id, now);
    if (!run.ok()) continue;
    served.push_back(run.value().job_id);
    created.push_back(std::move(run.value()));
  }
  for (const JobDefinition& definition : due_definitions(now)) {
    if (std::find(served.begin(), served.end(), definition.id) != served.end()) continue;
    OrText<JobRun> run = co_await create_run(new_run_id(), definition.id, TriggerSource::scheduled(), now);
    if (run.ok()) created.push_back(std::move(run.value()));
  }
  co_return created;
}

Task<OrText<JobRun>> RuntimeManager::trigger_retry_run(std::string run_id, std::string job_id, JobTime now) {
  if (is_job_active(job_id))
    co_return OrText<JobRun>::refused("Job " + job_id + " already has an active run");
  std::optional<JobDefinition> definition = store.get_definition(job_id);
  if (!definition) co_return OrText<JobRun>::refused("Unknown job definition: " + job_id);
  std::optional<CheckpointRecord> checkpoint = checkpoints.get(job_id);
  if (!checkpoint) co_return OrText<JobRun>::refused("No checkpoint found for retryable job: " + job_id);
  if (!definition->retry_policy) co_return OrText<JobRun>::refused("Job " + job_id + " has no retry policy");
  if (!checkpoint->next_retry_at || !retry_due(now, *checkpoint->next_retry_at))
    co_return OrText<JobRun>::refused("Job " + job_id + " is not due for retry");

  JobRun run;
  run.id = std::move(run_id);
  run.job_id = std::move(job_id);
  run.trigger = TriggerSource::recovery();
  run.depth = 0;
  run.status = RunStatus::Pending;
  run.attempt = checkpoint->retry_attempts + 1;
  run.retry_of = checkpoint->retry_source_run_id;

  active_runs.set(run.job_id, run.id);
  run = co_await claim_run_id(std::move(run));
  // A retry run writes no controller records; its checkpoint loses next_retry_at and keeps the counter.
  co_await record_reserved_run(run, std::nullopt, now);
  co_return run;
}

}  // namespace job
