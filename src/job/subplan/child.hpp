#pragma once
// Running a needs-subplan verdict as a child job, and the child-run helpers that "job.delegate" steps share.
//
// execute_analysis_subplan, in order: substeps (suggested_substeps when not empty, else substeps) or the
// failure "Analysis requires input: <summary>"; the depth check ("Adaptive subplan depth limit reached:
// <depth> >= <max>"); the child proposal (job/subplan_proposal.hpp); compiling it; saving the proposal
// (only as Confirmed, with the compiled job and workflow ids), the definition, the workflow and the chat
// bindings; creating the child run one level deeper (trigger Custom "analysis-subplan", the parent's run
// and step ids; a refusal text is the failure, with no event); the controller record and the parent event
// "child_run.started"; running the child (the child-run executor, else in process on a fresh engine, under
// the parent step's execution control); then "child_run.succeeded" or "child_run.failed" on the parent.
// Failures are texts; store and file errors are raised and leave what was saved before them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/or_text.hpp"
#include "job/ordered_map.hpp"
#include "job/store/records.hpp"
#include "job/subplan/records.hpp"
#include "job/subplan/verdict.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;
class SystemStore;

struct AdaptiveSubplanOutcome {
  std::string child_job_id;
  std::string child_run_id;
  OrderedMap<boost::json::value> outputs;
};

// The substeps a subplan runs: suggested_substeps when present and not empty, else substeps, else none.
std::vector<AdaptiveSubstepPayload> adaptive_substeps(const AdaptiveAnalysisEnvelope& envelope);

// "[<step id>] <compact JSON>" per output, joined with "\n"; "" for no outputs.
std::string render_parent_outputs(const OrderedMap<boost::json::value>& outputs);

// Callers await these in the statement that calls them, with the arguments alive (coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<OrText<AdaptiveSubplanOutcome>> execute_analysis_subplan(
    RuntimeManager& runtime, const ProposalCompiler& compiler, const WorkflowEngineFactory& engine_factory,
    const std::optional<ChildRunExecutor>& child_executor, const AnalysisRequest& request,
    const WorkflowStepContext& context, const AnalysisStepConfig& config,
    const AdaptiveAnalysisEnvelope& verdict, const std::function<JobTime()>& clock,
    const std::function<std::string()>& run_id_source, std::int32_t max_depth);

// Runs the child on a new engine from the factory in the current task. Failures: "Subjob <id> failed:
// <engine text>", "Subjob <id> is waiting for input: <summary or 'Child run <id> is waiting for input'>".
platform::Task<OrText<ChildRunOutcome>> execute_child_run_locally(JobRun child_run,
                                                                  const WorkflowEngineFactory& engine_factory,
                                                                  std::function<JobTime()> clock,
                                                                  WorkflowExecutionControl control);
// The executor's answer, falling back to the in-process run when it declines (or when there is none).
platform::Task<OrText<ChildRunOutcome>> run_child(const std::optional<ChildRunExecutor>& child_executor,
                                                  ChildRunRequest request,
                                                  const WorkflowEngineFactory& engine_factory,
                                                  std::function<JobTime()> clock);

// The parent-run events; data {"child_job_id", "child_run_id", "child_family"}.
platform::Task<void> record_parent_child_run_event(SystemStore& store, const WorkflowStepContext& context,
                                                   const CompiledProposal& compiled, const JobRun& child_run,
                                                   std::string event_type, RunStatus status,
                                                   std::string message, JobTime now);
platform::Task<void> record_parent_child_run_started(SystemStore& store, const WorkflowStepContext& context,
                                                     const CompiledProposal& compiled,
                                                     const JobRun& child_run, JobTime now);
// "child_run.succeeded" for Succeeded, "child_run.failed" for any other status.
platform::Task<void> record_parent_child_run_finished(SystemStore& store, const WorkflowStepContext& context,
                                                      const CompiledProposal& compiled,
                                                      const JobRun& child_run, RunStatus status,
                                                      std::string message, JobTime now);
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
