#pragma once
// The job-controller bookkeeping at run and step boundaries. The run manager and the workflow engine call
// these for every run; each does nothing for a run without controller state. Controller jobs (their state,
// iterations, lineage and decisions, built from the records of job/entity_files.hpp) are not part of this
// build yet, so no run has controller state and every call completes at once.

#include "job/records.hpp"
#include "job/workflow.hpp"
#include "platform/async.hpp"

namespace job {

class SystemStore;

// Callers await these in the statement that calls them (docs/conventions.md, coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Saves the controller state and root iteration of a new run of a controller job.
inline platform::Task<void> ensure_controller_records_for_run(SystemStore& /*store*/,
                                                              const JobDefinition& /*definition*/,
                                                              const JobRun& /*run*/, JobTime /*now*/) {
  co_return;
}
// Creates the step's iteration under the run's root iteration when it does not exist yet.
inline platform::Task<void> ensure_controller_iteration_for_step(SystemStore& /*store*/,
                                                                 const JobRun& /*run*/,
                                                                 const WorkflowStepDefinition& /*step*/,
                                                                 JobTime /*now*/) {
  co_return;
}
// Ensures the step's iteration, then sets its status from `status`.
inline platform::Task<void> complete_controller_iteration_for_step(SystemStore& /*store*/,
                                                                   const JobRun& /*run*/,
                                                                   const WorkflowStepDefinition& /*step*/,
                                                                   RunStatus /*status*/, JobTime /*now*/) {
  co_return;
}
// Records the controller decision a step's output carries and opens the iterations that follow from it.
inline platform::Task<void> record_controller_decision_from_output(
    SystemStore& /*store*/, const JobDefinition& /*definition*/, const JobRun& /*run*/,
    const WorkflowStepDefinition& /*step*/, const boost::json::value& /*output*/, JobTime /*now*/) {
  co_return;
}
// Sets the status of the run's root iteration from the run status.
inline platform::Task<void> complete_controller_run(SystemStore& /*store*/, const JobRun& /*run*/,
                                                    RunStatus /*status*/, JobTime /*now*/) {
  co_return;
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
