#pragma once
// The load's settling of parent runs left Running on "job.delegate" steps whose child runs ended while no
// process was waiting for them (SystemStore::reconcile_delegate_parent_runs_unlocked, run under the load's
// store lock, writing through the reconciled saves).
//
// Per Running run with a loaded definition and workflow, in store order: each delegate step whose step
// run is missing or not terminal takes the status of its newest terminal child run (summary "Recovered
// delegate completion/failure/cancellation from child run <id>", the log line "reconciled from child run
// <id> status \"<Status>\"", the child's error or "child run failed"/"child run cancelled"); then, when
// every workflow step has a terminal step run, the run is closed: Failed before Cancelled before
// Succeeded, finished_at the latest step finish (at least 0). Child runs are never changed; no events.

#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"

namespace job {

// The step run a terminal child gives the delegate step (the current one's identity, times and logs kept
// when there is one).
JobStepRun reconciled_delegate_step_run(const JobRun& run, const WorkflowStepDefinition& step,
                                        const std::optional<JobStepRun>& current, const JobRun& child);

}  // namespace job
