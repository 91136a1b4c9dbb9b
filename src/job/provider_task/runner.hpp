#pragma once
// The executor of a provider-task analysis step: loads the provider's batch and the task's worker context,
// lets the model work the task (the local tool loop, through `model`), reads the answer as a result (one
// repair turn), keeps only artifacts that exist in the workspace, turns a bare completion claim into a
// blocker result and hands the result to the provider's persist; the step's execution records the outcome.
// An answer asking for a split persists nothing: its substeps become a needs-subplan execution, and
// without substeps the step fails.

#include "job/analysis/request.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The model turn's request: the task and skills prompts, the provider-task system prompt and skills, no
// execution mode or target, todo off, and "provider_force_single_response" false in the step metadata.
AnalysisRequest provider_task_model_request(const AnalysisRequest& request, std::string goal,
                                            std::string prompt, std::string system_prompt,
                                            std::vector<std::string> skills);

platform::Task<AnalysisOutcome> run_provider_task_analysis_runner(AnalysisRequest request,
                                                                  AnalysisRunner model);

}  // namespace job
