#pragma once
// The extra model requests of the adaptive resolution: the follow-up judgment, which asks the model for a
// verdict on a first pass that carries none (one re-ask when the answer does not parse), and the two fill
// requests, which ask for the concrete missing inputs of a needs-input verdict and for the substeps of a
// needs-subplan verdict (one request each, no re-ask).
//
// Each request is a copy of the step's analysis request with its own prompt (the kind's prompt, then the
// "analysis-adaptation" skill block when that skill is found), its own system prompt, the one preferred
// skill "analysis-adaptation" and tools and web search off; everything else (model, execution mode, cwd,
// home, metadata) is the step's. Limits: the step policy's timeout_ms and max_total_tokens, else the
// request metadata's. A failed request, an answer without a verdict or without what was asked for all give
// none; only errors raised by the skill loading or the executor leave these functions.

#include <optional>
#include <string>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/subplan/verdict.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::string_view kAdaptationSkill = "analysis-adaptation";

// The operator's resume instruction of a step: the run input's resume_content, else the instruction the
// run was resumed with, trimmed; none when blank.
std::optional<std::string> adaptive_resume_instruction(const WorkflowStepContext& context);
// "Previous step outputs:" and one "[<id>] <compact JSON>" line per earlier output; none without outputs.
std::optional<std::string> adaptive_previous_outputs_part(const WorkflowStepContext& context);

std::string adaptive_decision_system_prompt();
std::string adaptive_decision_prompt(const WorkflowStepContext& context, const AnalysisStepConfig& config,
                                     const AnalysisExecution& execution);
std::string adaptive_missing_inputs_fill_system_prompt();
std::string adaptive_subplan_fill_system_prompt();
std::string adaptive_missing_inputs_fill_prompt(const WorkflowStepContext& context,
                                                const AnalysisStepConfig& config,
                                                const AnalysisExecution& execution,
                                                const AdaptiveAnalysisEnvelope& envelope);
std::string adaptive_subplan_fill_prompt(const WorkflowStepContext& context, const AnalysisStepConfig& config,
                                         const AnalysisExecution& execution,
                                         const AdaptiveAnalysisEnvelope& envelope);

// The copy of `request` an adaptive request sends: the kind's prompt joined with the skill block (each
// kept only when not blank), the system prompt, the one skill, tools and web search off.
AnalysisRequest adaptive_request(const AnalysisRequest& request, const std::string& prompt,
                                 const std::string& skill_block, std::string system_prompt);
// The limits of an adaptive request: the policy's values, else the request metadata's (nested lookup).
AnalysisPolicy adaptive_followup_policy(const AnalysisStepConfig& config, const AnalysisRequest& request);

// Callers await these in the statement that calls them, with the arguments alive (coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<AnalysisOutcome> run_adaptive_followup_execution(const AnalysisExecutor& executor,
                                                                const AnalysisStepConfig& config,
                                                                AnalysisRequest request);
platform::Task<std::optional<AdaptiveAnalysisEnvelope>> adaptive_followup_envelope(
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution);
platform::Task<std::optional<AdaptiveAnalysisEnvelope>> adaptive_missing_inputs_fill_envelope(
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution,
    const AdaptiveAnalysisEnvelope& envelope);
platform::Task<std::optional<AdaptiveAnalysisEnvelope>> adaptive_subplan_fill_envelope(
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution,
    const AdaptiveAnalysisEnvelope& envelope);
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
