#pragma once
// The one rule for a run whose record says Running while no process executes it (its executor died, or its
// task was cancelled before it could record an end). Whichever process finds such a run settles it so: the
// store's load (RuntimeManager::load), the gateway (at its start and on every tick) and an executor that
// takes the run's lock and reads it Running (job/engine/lifecycle.hpp). A run is never executed again from
// a Running record: its steps may have asked a model or changed a workspace already. The same holds for a
// record that says Pending while the run's log shows that an execution started, or while it has step
// records (a save of an older copy of the record): it is settled by this rule, never started again.
// A process that shows runs (`proposal status`) shows what the rule decides (decide_run_without_executor)
// for a Running run whose executor's lock is free, without saving it.
//
// Under the run's lock (its root run's for a child run, job/engine/run_lock.hpp) and from the record read
// under it, the first that holds:
//   1. its event log holds an end of its latest execution (the executor appended it, then died before the
//      record that says it): the record is made to say that end, at the event's time; no event is added.
//      Failed ends take summary "Job execution failed" and the event's message as error.
//   2. every step of its workflow has a terminal step record (the executor died after its last step, before
//      the run's end, or the load's recoveries filled them from what its work left): the run is closed from
//      them, Failed before Cancelled before Succeeded ("Recovered workflow failure/cancellation/completion
//      from terminal step runs", or from the source of a recovery that filled a step, recovered_from in
//      job/engine/run_events.hpp: "... from terminal delegate child runs"; a Failed run's error is its first
//      failed step's, or "a step of the run failed"), finished at the latest of its start and its steps'
//      finishes (now when none is recorded), its end event ("job.failed", "job.cancelled",
//      "job.completed", data {"recovered": true}) appended first.
//   3. otherwise it was interrupted mid-way: Failed, summary "Job execution interrupted", error "Job run <id>
//      was interrupted: the process executing it ended", at now, with a "job.failed" event (data
//      {"interrupted": true}) appended first. A Failed run keeps its job's retry policy.
// The step records the run left unended (not terminal) end with it, with its status and finish time.
// The saves go through RuntimeManager::finish_run_if, decided under the store lock against the run's file
// (a record that no longer says what was read there is left as it is), in the store's order: end event,
// record, checkpoint; then the unended step records. The settle is logged once (SettledRun::message).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/engine/run_events.hpp"
#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;

struct SettledRun {
  JobRun run;           // as saved
  std::string message;  // the log line that says what was done
};

using SettleLog = std::function<platform::Task<void>(std::string)>;

class SystemStore;

// Whether the rule is for the run as read: its record says Running, or says Pending while its log
// (`logged`) shows an execution started or it has step records (the store's map).
bool left_by_executor(const SystemStore& store, const JobRun& run, const std::vector<JobRunEvent>& logged);

// What the rule decides for a run whose executor is gone, nothing saved.
struct RunSettlement {
  RunStatus status = RunStatus::Failed;
  JobTime at = 0;
  std::optional<std::string> summary;  // none: the record's own kept
  std::optional<std::string> error;    // none: the record's own kept
  std::optional<JobRunEvent> event;    // the end event to append first; none when the log holds it
  JobRun run;                          // the record as the rule leaves it
  std::vector<JobStepRun> steps;       // the step records it ends with the run
  std::string message;                 // the log line that says what is done
};
// The rule for `run` with its log `logged` (its definition, workflow and step records from the store's
// maps); none when the rule is not for it (left_by_executor). `ended_by` says what ended the executor where
// the settling process knows it (its own executor ended by a signal: "ended by SIGTERM"); in rule 3 it
// stands for "the process executing it ended".
std::optional<RunSettlement> decide_run_without_executor(const SystemStore& store, const JobRun& run,
                                                         const std::vector<JobRunEvent>& logged, JobTime now,
                                                         const std::optional<std::string>& ended_by = {});

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): the manager outlives the calls

// For a process that shows a run without settling it (`proposal status`): what the rule decides for `run`
// and its step records `steps`, read from their files, when its executor is gone (the lock of its root run,
// found through the parents' records, is free) and the rule is for it; none otherwise, also when that
// cannot be told. Reads the run's log, the definitions file and the lock under `store_root`; writes and
// locks nothing.
platform::Task<std::optional<RunSettlement>> settlement_to_show(std::string store_root, JobRun run,
                                                                std::vector<JobStepRun> steps, JobTime now);

// The rule for `run_id`, whose lock the caller holds and whose record it has taken in under that lock.
// None when the rule is not for the record (or it is gone). Raises what the saves raise.
platform::Task<std::optional<SettledRun>> settle_run_without_executor_locked(
    RuntimeManager& manager, std::string run_id, JobTime now, std::optional<std::string> ended_by = {});

// The rule for one run whose executor may be gone: the lock of its root run is taken without waiting and
// its record taken in under it. Left as it is (none) when its record does not say Running, when another
// process holds that lock or a task of this process holds or takes it, when a parent is not in the store's
// map (a load of a few runs cannot tell who executes it), or when the lock cannot be opened (`warn` says
// so: a planted link is never followed). The settle is reported to `warn`.
platform::Task<std::optional<SettledRun>> settle_run_if_executor_gone(
    RuntimeManager& manager, std::string run_id, JobTime now, SettleLog warn,
    std::optional<std::string> ended_by = {});

// settle_run_if_executor_gone for every Running run of the store's map (and every Pending one with step
// records), in its order, but those `skip`
// names (the runs this process executes itself); the runs it settled. A settle that raises is reported to
// `warn` and the next run taken (a cancellation propagates).
platform::Task<std::vector<SettledRun>> settle_runs_without_executor(
    RuntimeManager& manager, JobTime now, SettleLog warn, std::function<bool(const JobRun&)> skip = {},
    std::optional<std::string> ended_by = {});

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
