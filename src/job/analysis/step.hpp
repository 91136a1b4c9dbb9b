#pragma once
// The step handler of "job.analysis" workflow steps. Per attempt, in order: decode the step configuration
// ("Invalid analysis step config: " + the decoding error); with policy skip_if_artifact_exists, reuse the
// newest Active report of the job (status "skipped", nothing run or written); compose the request; write
// the tool-call journal and stamp the running step record with the journal path, the cwd and the metadata
// time-out; execute under the policy (its failure text is the step's error, nothing persisted); persist the
// report, the result and the workspace files; then let the adaptive resolution (job/subplan_resolution.hpp)
// replace the result: a request for input, or the outcome of a child subplan.
//
//   engine.register_handler(job::analysis_step_handler(manager, {.executor = executor}));

#include <functional>
#include <optional>
#include <string>

#include "job/analysis/config.hpp"
#include "job/analysis/report.hpp"
#include "job/analysis/request.hpp"
#include "job/engine/engine.hpp"
#include "job/store/artifact_store.hpp"
#include "job/subplan/records.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;
class SystemStore;

// What the adaptive resolution needs to run child subplans besides the step itself; the handler only hands
// it on. Without a compiler or an engine factory a needs-subplan verdict fails the step.
struct AdaptiveAnalysisServices {
  std::optional<ProposalCompiler> compiler;
  WorkflowEngineFactory engine_factory;
  std::optional<ChildRunExecutor> child_run_executor;
};

struct AnalysisStepHandlerOptions {
  std::optional<AnalysisExecutor> executor;  // absent: default_analysis_executor()
  AdaptiveAnalysisServices adaptive;
  std::function<JobTime()> clock;            // absent: the current time
  std::function<std::string()> next_run_id;  // absent: "run." + clock()
  std::string kind = "job.analysis";
};

inline constexpr std::string_view kSkippedAnalysisSummary = "Skipped existing analysis artifact";

// The runtime manager must outlive the handler (it is the front end's long-lived run manager).
WorkflowStepHandler analysis_step_handler(RuntimeManager& runtime, AnalysisStepHandlerOptions options = {});

// The newest Active report of the run's job with the configured type (and logical key, when one is set).
std::optional<ArtifactRecord> find_existing_analysis_artifact(const ArtifactStore& artifacts,
                                                              const JobRun& run,
                                                              const AnalysisStepConfig& config);

// Callers await these in the statement that calls them, with the store alive (coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Writes the journal holding the session entry, then adds "analysis session journal: <path>", "analysis
// cwd: <cwd>" and (for a metadata time-out above 0) "analysis timeout_ms: <n>" to the step's record, each
// line once. Raises the journal write's and the save's errors.
platform::Task<void> stamp_running_step_with_analysis_session(SystemStore& store, AnalysisRequest request);

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
