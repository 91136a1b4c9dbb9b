#pragma once
// The load's filling of the delegate steps of runs left Running whose child runs ended while no process
// was waiting for them (SystemStore::reconcile_delegate_parent_runs_unlocked, run under the load's store
// lock, writing through the reconciled saves).
//
// Per Running run with a loaded definition and workflow, in store order, skipping a run that another process
// may be executing (SystemStore::run_may_have_executor_unlocked): each "job.delegate" step whose step run is
// missing or not terminal takes the status of its newest terminal child run (summary "Recovered delegate
// completion/failure/cancellation from child run <id>", the log line "reconciled from child run <id> status
// \"<Status>\"" and recovered_by of kDelegateStepRecovery, the child's error or "child run failed"/"child run
// cancelled"). Step records only: the run is closed by the rule for runs without an executor
// (job/engine/interrupted.hpp) once every step of its workflow has a terminal record, its summary saying it
// was recovered from terminal delegate child runs. Child runs are never changed.

#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"

namespace job {

// The step run a terminal child gives the delegate step (the current one's identity, times and logs kept
// when there is one).
JobStepRun reconciled_delegate_step_run(const JobRun& run, const WorkflowStepDefinition& step,
                                        const std::optional<JobStepRun>& current, const JobRun& child);

}  // namespace job
