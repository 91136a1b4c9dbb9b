#pragma once
// The step handler of "job.delegate" steps: plans a whole child job from the step's request text, stores
// it and runs it one level deeper, and reports the child's outcome as the step's result.
//
// Per attempt, in order: decode the SubjobStepConfig ("Invalid subjob step config: " + the decoding
// error); the depth check ("Subjob depth limit reached: <depth> >= <max_depth>"); workspace (the run's
// workspace_dir, else the config's cwd, else "."); the request text (with "Parent workflow outputs:" and the
// earlier outputs when asked); plan (the planner, or for a provider execution mode the provider task batch);
// the named child profile; the missing-input, isolation and execution policies; compile; save the proposal
// (Confirmed), the definition, the workflow and the chat bindings; create the child run (trigger Custom
// "subjob"); the controller record and "child_run.started"; save the proposal again with last_run_id; run
// the child (executor, else in process); "child_run.succeeded" or "child_run.failed". A failed or waiting
// child fails the step with the child's text.
//
// Output on success: {"status":"completed","child_job_id","child_run_id","child_family","child_outputs"}.

#include <functional>
#include <optional>
#include <string>

#include "job/engine/engine.hpp"
#include "job/or_text.hpp"
#include "job/proposal/records.hpp"
#include "job/subplan/delegate_config.hpp"
#include "job/subplan/records.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;

inline constexpr std::string_view kInvalidSubjobStepConfig = "Invalid subjob step config: ";

// The runtime manager must outlive the handler.
WorkflowStepHandler subjob_step_handler(RuntimeManager& runtime, ProposalPlanner planner,
                                        ProposalCompiler compiler, WorkflowEngineFactory engine_factory,
                                        std::optional<ChildRunExecutor> child_executor,
                                        std::function<JobTime()> clock,
                                        std::function<std::string()> run_id_source,
                                        std::string kind = "job.delegate");

// The config's request text, followed by "Parent workflow outputs:" and the rendered earlier outputs when
// include_parent_outputs is set and there are any.
std::string compiled_subjob_request(const WorkflowStepContext& context, const SubjobStepConfig& config);

// The planner's proposal; for a provider execution mode the child proposal of the provider's task batch for
// the request (the config's cwd, else the workspace, as the metadata workspace root), its steps pinned to
// the resolved provider. The planner's and the provider registry's errors pass.
platform::Task<OrText<JobProposal>> planned_subjob_proposal(std::string request_text, std::string workspace,
                                                            std::optional<std::string> home,
                                                            SubjobStepConfig config, ProposalPlanner planner,
                                                            std::function<JobTime()> clock);

}  // namespace job
