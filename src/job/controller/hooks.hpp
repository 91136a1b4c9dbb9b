#pragma once
// The job-controller bookkeeping at run and step boundaries. The run manager and the workflow engine call
// these for every run; each first looks up the run's controller state and does nothing for a run without
// one (one map lookup, no file touched), so only runs of controller jobs are affected. Saves go through the
// store one record at a time (each under the store lock on its own); the first failing save ends the hook
// with its error and the saves before it stay.

#include <string_view>

#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

// Callers await these in the statement that calls them (docs/conventions.md, coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// For a controller definition, saves the run's state and then its active root iteration, unless the run
// has a state already.
platform::Task<void> ensure_controller_records_for_run(SystemStore& store, const JobDefinition& definition,
                                                       const JobRun& run, JobTime now);
// Creates the step's iteration and its "step" edge from the root when missing, then puts the iteration
// into the state's active list and frontier.
platform::Task<void> ensure_controller_iteration_for_step(SystemStore& store, const JobRun& run,
                                                          const WorkflowStepDefinition& step, JobTime now);
// Adds a child job and run that the step started to the step's iteration.
platform::Task<void> record_controller_child_run(SystemStore& store, const JobRun& run,
                                                 const WorkflowStepDefinition& step,
                                                 std::string_view child_job_id, std::string_view child_run_id,
                                                 std::string_view child_family, JobTime now);
// Ensures the step's iteration, sets its status and decision from `status`, and moves it out of the
// state's active list and frontier (into the accepted or rejected list for Succeeded or Failed).
platform::Task<void> complete_controller_iteration_for_step(SystemStore& store, const JobRun& run,
                                                            const WorkflowStepDefinition& step,
                                                            RunStatus status, JobTime now);
// Records the controller decision a step's output carries and opens the next iteration it asks for.
platform::Task<void> record_controller_decision_from_output(SystemStore& store,
                                                            const JobDefinition& definition,
                                                            const JobRun& run,
                                                            const WorkflowStepDefinition& step,
                                                            const boost::json::value& output, JobTime now);
// Sets the status of the run's root iteration from the run status and drops it from the active list.
platform::Task<void> complete_controller_run(SystemStore& store, const JobRun& run, RunStatus status,
                                             JobTime now);

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
