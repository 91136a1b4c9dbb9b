#pragma once
// The load's settling of parent runs left Running on "job.delegate" steps whose child runs ended while no
// process was waiting for them (SystemStore::reconcile_delegate_parent_runs_unlocked, run under the load's
// store lock, writing through the reconciled saves).
//
// Per Running run with a loaded definition and a workflow that has a "job.delegate" step, in store order,
// skipping a run that another process may be executing (SystemStore::run_may_have_executor_unlocked): each
// delegate step whose step run is missing or not terminal takes the status of its newest terminal child
// run (summary "Recovered delegate completion/failure/cancellation from child run <id>", the log line
// "reconciled from child run <id> status \"<Status>\"", the child's error or "child run failed"/"child run
// cancelled"); then, when every workflow step has a terminal step run, the run is closed: Failed before
// Cancelled before Succeeded, finished_at the latest of its start and its steps' finishes (now when none is
// recorded). Its end event ("job.failed", "job.cancelled", "job.completed", data {"recovered": true}) is
// appended before its record is saved, and one Warn record of run_events_logger() says what was settled.
// Child runs are never changed. A Running run of a workflow without a delegate step is left to the rule for
// runs without an executor (job/engine/interrupted.hpp).

#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"

namespace job {

// The step run a terminal child gives the delegate step (the current one's identity, times and logs kept
// when there is one).
JobStepRun reconciled_delegate_step_run(const JobRun& run, const WorkflowStepDefinition& step,
                                        const std::optional<JobStepRun>& current, const JobRun& child);

}  // namespace job
