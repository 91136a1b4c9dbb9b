#pragma once
// What an analysis step's adaptive verdict makes of its first pass: nothing (the first pass stands), a
// request for operator input (the failure "Analysis requires input: <missing inputs joined with '; '>"), or
// a child subplan run first, after which the step succeeds with status "subplanned".
//
// The verdict: none when the step metadata sets "disable_adaptive" true, the content is a completed plan
// packet or the execution metadata holds "extension_result"; else the content's own verdict; else the
// follow-up judgment's. The subplan depth limit is read on every call (5 unless configured). Verdict words
// are compared trimmed and lower-cased: "completed" and unknown words let the first pass stand,
// "needs_input" and "needs_subplan" take their paths (each asks the model once more only when the verdict
// lacks the inputs or the substeps).

#include <functional>
#include <optional>
#include <string>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/subplan/child.hpp"
#include "job/subplan/records.hpp"
#include "job/subplan/verdict.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;

// The missing inputs without generic items; when none are left, those found in the content's list lines
// (with the summary "Additional inputs are required to continue." in place of a missing or generic one).
AdaptiveAnalysisEnvelope enriched_missing_inputs_envelope(const AnalysisExecution& execution,
                                                          AdaptiveAnalysisEnvelope envelope);
// The missing inputs joined with "; ", else the summary, else "Analysis requires additional inputs.".
std::string adaptive_missing_inputs_line(const AdaptiveAnalysisEnvelope& envelope);
// A resumed step whose first pass is prose (not blank, not a verdict) keeps it when a subplan has no
// substeps.
bool should_preserve_first_pass_on_empty_subplan(const WorkflowStepContext& context,
                                                 const AnalysisExecution& execution);

WorkflowStepResult adaptive_subplanned_result(const AnalysisExecution& execution,
                                              const std::string& report_artifact_id,
                                              const std::string& result_artifact_id,
                                              const std::string& child_job_id,
                                              const std::string& child_run_id,
                                              const boost::json::object& child_outputs);
WorkflowStepResult adaptive_provider_persisted_result(const AnalysisExecution& persisted,
                                                      const std::string& report_artifact_id,
                                                      const std::string& result_artifact_id,
                                                      const std::string& child_job_id,
                                                      const std::string& child_run_id,
                                                      const boost::json::object& child_outputs);

// Callers await these in the statement that calls them, with the arguments alive (coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<std::optional<AdaptiveAnalysisEnvelope>> resolved_adaptive_envelope(
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution);

// None lets the first pass stand. An absent compiler or an empty engine factory refuse a subplan.
platform::Task<std::optional<WorkflowStepAnswer>> resolve_adaptive_analysis_result(
    RuntimeManager& runtime, const std::optional<ProposalCompiler>& compiler,
    const WorkflowEngineFactory& engine_factory, const std::optional<ChildRunExecutor>& child_run_executor,
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution,
    const WorkflowStepResult& first_pass, const std::string& report_artifact_id,
    const std::string& result_artifact_id, const std::function<JobTime()>& clock,
    const std::function<std::string()>& run_id_source);
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
