#pragma once
// The run manager: the one place where runs of jobs are created and change status. It owns the job store,
// the checkpoint store (one schedule and retry record per job, under <store root>/checkpoints) and the map
// of each job's active run. The workflow engine marks runs started or resumed and finishes them here; the
// gateway's tick creates the runs of due interval schedules and due retries here.
//
// Every change goes to the job store first, then to the active-run map, then to the job's checkpoint.
// Times are job times (job/time.hpp) taken from the caller; only the load's settle of runs that nobody
// executes reads a clock (settle_clock).
//
// One run per job at a time: a job's entry in `active_runs` is made when one of its runs is created (before
// the first await, so two concurrent creations of one job give one run) and kept while that run is started,
// resumed and executed; finishing a run releases the entry only when it names that run. A run finished
// waiting for input leaves its job inactive, so a new run may be created while it waits; resuming it makes
// it the job's active run again. After a load, the jobs with a Running run are active (a stored Pending run
// whose process ended before it was launched does not block its job).
//
// Refusals (an active run, a missing definition, a retry that is not due) are results (job::OrText); errors
// of the stores are raised unchanged. Everything runs on the event loop; the maps change only between awaits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/engine/workflow.hpp"
#include "job/or_text.hpp"
#include "job/ordered_map.hpp"
#include "job/store/checkpoints.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager {
 public:
  // A manager over a new store at `store_root` and a checkpoint store at <store_root>/checkpoints; reads
  // nothing.
  explicit RuntimeManager(const std::string& store_root);
  RuntimeManager(const RuntimeManager&) = delete;
  RuntimeManager& operator=(const RuntimeManager&) = delete;

  SystemStore store;
  CheckpointStore checkpoints;
  OrderedMap<std::string> active_runs;  // job id -> run id

  // The time the load's settle of runs without an executor stamps (the wall clock when unset), and where it
  // says what it settled (run_events_logger() when unset).
  std::function<JobTime()> settle_clock;
  std::function<platform::Task<void>(std::string)> settle_log;

  // Loads the store (under its lock), then the checkpoints, then settles every Running run that no process
  // executes by the rule for such runs (job/engine/interrupted.hpp: logged to settle_log, kept for
  // take_settled_at_load), then rebuilds `active_runs` from the stored Running runs (a later run of one job
  // wins). A failure of either load leaves `active_runs` as it was.
  platform::Task<void> load();
  // The same with the store's load_runs_only: `active_runs` then holds only the runs read.
  platform::Task<void> load_runs_only(std::vector<std::string> run_ids);
  // The runs the loads settled since the last call, in the order settled (a front end sends their finish
  // notices).
  std::vector<JobRun> take_settled_at_load();
  platform::Task<void> register_definition(JobDefinition definition);
  platform::Task<void> register_workflow(WorkflowDefinition workflow);

  std::optional<std::string> active_run_id(std::string_view job_id) const;
  bool is_job_active(std::string_view job_id) const;

  // A Pending run with attempt 1 and the given identity, saved (under the id asked for, or the first free one
  // after it: SystemStore::save_new_run), with the job's controller records and its
  // checkpoint stamped (last_triggered_at = now, last_run_id). Refusals, nothing written:
  //   "Job <job id> already has an active run", "Unknown job definition: <job id>".
  // The run's record is the creation's commit: when it cannot be written, nothing of the run stays (not on
  // disk, not in the maps), the job is released and the error raised. Once it is written the run is given,
  // also when a later write (its controller records, the checkpoint) fails: those records are in their
  // maps and follow with the next save of their files.
  platform::Task<OrText<JobRun>> create_run(std::string run_id, std::string job_id, TriggerSource trigger,
                                            JobTime now, std::optional<std::string> parent_run_id = {},
                                            std::optional<std::string> parent_step_id = {},
                                            std::int32_t depth = 0);
  // create_run under the name the job front ends use.
  platform::Task<OrText<JobRun>> trigger_definition(std::string run_id, std::string job_id,
                                                    TriggerSource trigger, JobTime now,
                                                    std::optional<std::string> parent_run_id = {},
                                                    std::optional<std::string> parent_step_id = {},
                                                    std::int32_t depth = 0);

  // Running with started_at = now (finished_at, summary and error kept), the job's active run, checkpoint
  // stamped. None, nothing written, for an unknown run and for one whose file, read under the store lock,
  // no longer holds the status the map's record has (another process started or ended it since).
  // `then_log`: events appended after the checkpoint (with the run's save in one call on the worker pool
  // when the store can: RecordFollowUp); not appended when a write before them fails.
  platform::Task<std::optional<JobRun>> mark_run_started(std::string run_id, JobTime now,
                                                         std::vector<JobRunEvent> then_log = {});
  // Running with finished_at, summary and error cleared and the first started_at kept; otherwise as
  // mark_run_started.
  platform::Task<std::optional<JobRun>> mark_run_resumed(std::string run_id, JobTime now,
                                                         std::vector<JobRunEvent> then_log = {});

  // The status, finished_at = now, the summary and the error when given (else the run's own kept); the
  // job's active entry released when it names this run; the checkpoint stamped (last_completed_at,
  // last_success_at on success, last_run_id) and its retry state settled: a failure schedules a retry
  // under the definition's policy, Succeeded, Cancelled and WaitingForInput reset it. None for an unknown
  // run. `then_log` as for mark_run_started.
  platform::Task<std::optional<JobRun>> finish_run_with_status(std::string run_id, RunStatus status,
                                                               JobTime now,
                                                               std::optional<std::string> summary = {},
                                                               std::optional<std::string> error = {},
                                                               std::vector<JobRunEvent> then_log = {});
  // finish_run_with_status decided under the store lock: `keep` sees the run's record as its file holds it
  // at the save (none when it cannot be read) and may refuse the finish; a refused finish writes nothing
  // (no checkpoint, no event, the job's entry kept) and gives none, as an unknown run does.
  using FinishGuard = std::function<bool(const std::optional<JobRun>& on_disk)>;
  platform::Task<std::optional<JobRun>> finish_run_if(std::string run_id, RunStatus status, JobTime now,
                                                      FinishGuard keep,
                                                      std::optional<std::string> summary = {},
                                                      std::optional<std::string> error = {},
                                                      std::vector<JobRunEvent> then_log = {});
  // Failed for a fault of the job's definition itself (no workflow, no definition): no retry can mend it, so
  // none is scheduled (the job's retry state is reset); otherwise as mark_run_failed.
  platform::Task<std::optional<JobRun>> mark_run_failed_without_retry(
      std::string run_id, JobTime now, std::string error, std::optional<std::string> summary = {});
  platform::Task<std::optional<JobRun>> mark_run_succeeded(std::string run_id, JobTime now,
                                                           std::optional<std::string> summary = {});
  platform::Task<std::optional<JobRun>> mark_run_failed(std::string run_id, JobTime now, std::string error,
                                                        std::optional<std::string> summary = {});
  platform::Task<std::optional<JobRun>> mark_run_waiting_for_input(std::string run_id, JobTime now,
                                                                   std::optional<std::string> summary = {});
  platform::Task<std::optional<JobRun>> cancel_run(std::string run_id, JobTime now,
                                                   std::optional<std::string> summary = {});

  // The retry policy of the job's definition; none without a definition or a policy.
  std::optional<RetryPolicy> definition_retry_policy(std::string_view job_id) const;
  // The checkpoint with a retry scheduled (retry_attempts + 1, next_retry_at = now + backoff_ms wrapping,
  // retry_source_run_id = the failed run) while retry_attempts + 1 < the policy's max_attempts (max_attempts
  // bounds all attempts of a run, the first included); else reset.
  CheckpointRecord with_failure_retry_state(const JobRun& failed_run, CheckpointRecord checkpoint,
                                            JobTime now) const;
  // retry_attempts 0, no next_retry_at, no retry_source_run_id; the rest kept.
  static CheckpointRecord clear_retry_state(CheckpointRecord checkpoint);

  // The enabled, inactive definitions whose interval schedule is due at `now`, in store order: no
  // checkpoint, or no pending retry and interval_minutes * 60,000 ms passed since last_triggered_at (else
  // last_started_at; a reference of 0 or none is due at once). Times compare modulo 2^32; a reference
  // that lies ahead of `now` (only after a gap of 2^31 ms or more between ticks) counts as due.
  std::vector<JobDefinition> due_definitions(JobTime now) const;
  // Creates the due retry runs (checkpoint order, disabled jobs included), then the Scheduled runs of the
  // due definitions (at most one run per job per call). `new_run_id` is called once per candidate, just
  // before its run is requested. Refusals are dropped; store errors end the call.
  platform::Task<std::vector<JobRun>> trigger_due_definitions(JobTime now,
                                                              std::function<std::string()> new_run_id);
  // The Recovery run repeating the job's failed run: Pending, attempt = retry_attempts + 1, retry_of = the
  // checkpoint's retry_source_run_id; the checkpoint's next_retry_at cleared (the counter kept). Refusals:
  //   "Job <id> already has an active run", "Unknown job definition: <id>",
  //   "No checkpoint found for retryable job: <id>", "Job <id> has no retry policy",
  //   "Job <id> is not due for retry" (no next_retry_at, or it lies ahead of now).
  platform::Task<OrText<JobRun>> trigger_retry_run(std::string run_id, std::string job_id, JobTime now);

 private:
  std::vector<JobRun> settled_at_load_;
  // finish_run_if; `retry` false resets the retry state of a Failed run instead of scheduling one.
  platform::Task<std::optional<JobRun>> finish_run(std::string run_id, RunStatus status, JobTime now,
                                                   FinishGuard keep, std::optional<std::string> summary,
                                                   std::optional<std::string> error,
                                                   std::vector<JobRunEvent> then_log, bool retry);
  platform::Task<void> load_with(std::optional<std::vector<std::string>> only_runs);
  // The checkpoint stamped by create_run, mark_run_started/resumed and trigger_retry_run.
  platform::Task<void> save_checkpoint(CheckpointRecord checkpoint);
  // Removes the job's active entry when it names `run`.
  void release(const JobRun& run);
  // The run's first save (SystemStore::save_new_run): its id decided under the store lock against runs/ on
  // disk, so that two processes creating runs at once never store them under one id. The job's active
  // entry follows the id given; a failure releases the job and is raised.
  platform::Task<JobRun> claim_run_id(JobRun run);
  // Saves a new Pending run that holds its job, the controller records of the run when `definition` is
  // given, and the job's checkpoint stamped with the run (last_triggered_at = now, last_run_id; a Recovery
  // run also clears next_retry_at). The run's record, stored by the claim, is written again only over the
  // record the claim wrote (decided under the store lock): a process that started or ended the run since
  // keeps its record. A write that fails leaves its record to the next save of its file (the checkpoint's
  // stamp is then made in the map), as the run's record is already stored; a cancel releases the job and is
  // raised.
  platform::Task<void> record_reserved_run(JobRun run, std::optional<JobDefinition> definition, JobTime now);
  platform::Task<std::optional<JobRun>> mark_running(std::string run_id, JobTime now, bool resumed,
                                                     std::vector<JobRunEvent> then_log);
  // How a change of a run stamps its job's checkpoint: from the map's checkpoint (none yet: a new one).
  using CheckpointStamp = std::function<CheckpointRecord(const std::optional<CheckpointRecord>&)>;
  // Saves the run, runs `after_save` (the active-run map's change), saves the job's checkpoint as `stamp`
  // makes it and appends `then_log`, as separate calls would (a failure stops the rest; `after_save` runs
  // once the run's record is written, also when a later write fails). The writes take one call on the
  // worker pool when the store can (RecordFollowUp). A checkpoint that another task changed while the call
  // ran is stamped again from its new state and saved, so that its change is kept.
  // With `keep`, the run's save is decided under the store lock (SystemStore::save_run_if): a refusal
  // writes nothing else and gives false.
  platform::Task<bool> save_run_and_checkpoint(JobRun run, std::function<void()> after_save,
                                               CheckpointStamp stamp, std::vector<JobRunEvent> then_log,
                                               FinishGuard keep = {});
};

// A retry is due once `now` has reached `next_retry_at`, both job times compared modulo 2^32.
bool retry_due(JobTime now, JobTime next_retry_at);

}  // namespace job
