#pragma once
// Settling a provider task after the child subplan of its needs-subplan execution has run: the task and its
// worker context are loaded again from the provider, a result is built from what the child steps produced
// (the artifact paths and memory candidates named in their outputs, the task's existing target pages, the
// review and notify flags), aligned with the workspace and persisted through the provider. The answer is
// the parent step's new execution, a failure text, or none when the step is not a provider task.

#include <optional>
#include <string>
#include <vector>

#include "job/analysis/request.hpp"
#include "job/or_text.hpp"
#include "job/provider_task/records.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::string_view kProviderTaskCancelled = "Provider task cancelled before completion";

// Task id of the task, the parent's "extension_guardrail_summary" (else "Adaptive subplan for <title>
// completed and produced durable workspace outputs."), the artifacts, no memory candidates, flags false.
ProviderTaskResult provider_task_synthesized_subplan_result(const ProviderTaskSpec& task,
                                                            const AnalysisExecution& parent,
                                                            std::vector<std::string> artifacts);

platform::Task<std::optional<OrText<AnalysisExecution>>> finalize_provider_task_subplan_execution(
    AnalysisRequest request, AnalysisExecution execution, boost::json::object child_outputs);

}  // namespace job
