#pragma once
// A provider task too broad for one model turn: the model's answer read as a needs-subplan envelope (an
// adaptive "needs_subplan" verdict, a plan written as JSON, or words asking for a split), and the step's
// execution that hands the envelope's substeps to the adaptive subplan machinery instead of persisting a
// result. An envelope without substeps fails the step with the reject text.
//
// Plan lists are read from "plan", "steps", "suggested_substeps" and "substeps" (first that yields a step);
// each object element gives title ("title", "step", "name"), prompt ("prompt", "instruction", "detail",
// else the title) and kind. A needs-subplan answer without substeps borrows the tasks that follow the task
// in the batch's execution order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/request.hpp"
#include "job/provider_task/records.hpp"
#include "job/subplan/verdict.hpp"
#include "platform/json/value.hpp"

namespace job {

inline constexpr std::string_view kProviderTaskDefaultSplitSummary =
    "Provider task requires splitting before execution.";

std::optional<AdaptiveAnalysisEnvelope> provider_task_breadth_envelope_from_content(
    const ProviderTaskBatch& batch, const ProviderTaskSpec& task, std::string_view content);

// The substeps of the first plan list that yields any; empty otherwise.
std::vector<AdaptiveSubstepPayload> provider_task_plan_substeps_from_json(const boost::json::value& v);

// The answer's "summary", else its "message", else "Split provider task <title> into narrower executable
// steps before running it."
std::string provider_task_breadth_summary(const ProviderTaskSpec& task, const boost::json::value& v);

// One "job.analysis" substep per task after `task` in the batch's execution order.
std::vector<AdaptiveSubstepPayload> provider_task_followup_substeps(const ProviderTaskBatch& batch,
                                                                    const ProviderTaskSpec& task);

// The step's execution for a split: a compact needs-subplan verdict as content and the guardrail metadata;
// model, conversation and usage of the model's execution.
AnalysisExecution provider_task_guardrail_split_execution(const AnalysisExecution& model_execution,
                                                          const AnalysisRequest& request,
                                                          const ProviderTaskSpec& task,
                                                          const AdaptiveAnalysisEnvelope& envelope,
                                                          std::string_view execution_target);

// "Provider task <id> is too broad to execute directly and no executable substeps were provided: <summary>"
std::string provider_task_guardrail_reject_error(const ProviderTaskSpec& task,
                                                 const AdaptiveAnalysisEnvelope& envelope);

}  // namespace job
