#pragma once
// Composition of the analysis request of one "job.analysis" step: the job definition's role and profile
// metadata give the role runtime contract; the base working directory (the run's workspace, else the
// configured cwd, else ".") and the step's execution isolation give the cwd; skills are loaded from that
// cwd; the memory block and the user prompt are built (job/analysis_prompts.hpp); the system prompt is the
// configured one (an empty one kept) or the default; the tool contract comes from the configuration; the
// other settings are copied. The model stays as configured ("default" when none); executors choose it with
// resolved_model_name (job/analysis_model.hpp).

#include <string>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

std::string analysis_working_directory(const WorkflowStepContext& context, const AnalysisStepConfig& config);

// Callers await these in the statement that calls them, with the store alive (coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Raises what the skills loader raises.
platform::Task<AnalysisRequest> compose_job_analysis_request(SystemStore& store, WorkflowStepContext context,
                                                             AnalysisStepConfig config);
platform::Task<AnalysisRequest> build_analysis_request(SystemStore& store, WorkflowStepContext context,
                                                       AnalysisStepConfig config);
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
