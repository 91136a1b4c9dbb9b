#pragma once
// Persisting an answered analysis step: the report artifact (the answer text, "text/markdown"), the result
// artifact (the structured result payload as compact JSON), the same two written as files into the run
// workspace, and the step result the engine records.
//
// Result payload keys, in order: "step_id", "result_decision", "requires_review" (review or blocked),
// "notify_vellmar" (not no_change), "model", "content", "conversation_id" ([id] or null), "usage" ([usage]
// or null), "metadata" (the execution metadata with its tool-call journal compacted and counted), then
// "content_contract" when the configuration's metadata names one.
//
// Workspace files (best effort, never raising): <workspace>/outputs/<report name> and <result name> (the
// configured names, else the step file names), copies at <workspace>/<configured name> when one is set,
// and for the last step of the run's workflow <workspace>/report.md and result.json unless
// "skip_primary_workspace_output" is true in the step metadata. A configured name that is absolute or leads
// out of its directory counts as absent.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/store/artifact_store.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

struct PersistedAnalysisExecution {
  AnalysisExecution execution;
  boost::json::value result_payload;
  std::string report_artifact_id;
  std::string result_artifact_id;
  WorkflowStepResult outcome;
};

boost::json::value structured_analysis_result_payload(const std::string& step_id,
                                                      const AnalysisStepConfig& config,
                                                      const AnalysisExecution& execution);
boost::json::value compact_analysis_result_metadata(const boost::json::value& metadata);

std::vector<WorkflowStepDefinition> run_workflow_steps(const SystemStore& store, const JobRun& run);
bool is_final_workflow_step(const SystemStore& store, const JobRun& run, std::string_view step_id);
// The configured name when it stays inside `dir` once joined; none when absent, absolute or escaping.
std::optional<std::string> contained_file_name(std::string_view dir, const std::optional<std::string>& name);

// Callers await these in the statement that calls them, with the stores alive (coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> materialize_analysis_outputs_to_workspace(SystemStore& store,
                                                               WorkflowStepContext context,
                                                               AnalysisStepConfig config,
                                                               boost::json::value result_payload,
                                                               std::string report);
// Raises the artifact store's errors.
platform::Task<PersistedAnalysisExecution> persist_analysis_execution(
    SystemStore& store, ArtifactStore& artifacts, WorkflowStepContext context, AnalysisStepConfig config,
    AnalysisExecution execution, std::function<JobTime()> clock);
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
