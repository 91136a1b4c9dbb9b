/*
 * Runs an analysis step of a job workflow, from its JSON config to the answer the engine gets. A
 * run decodes the config, may reuse an existing artifact, and otherwise composes a request,
 * executes it, persists the result and lets the adaptive resolution replace the answer. Log lines
 * are stamped on the stored step record before and after the model work. Runs of one handler share
 * its state, which holds the executor, the clock and the source of run ids.
 */
#include "job/analysis/step.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "job/analysis/compose.hpp"
#include "job/analysis/execution.hpp"
#include "job/analysis/journal.hpp"
#include "job/engine/runtime_manager.hpp"
#include "job/store/store.hpp"
#include "job/subplan/resolution.hpp"
#include "platform/error.hpp"

namespace job {

using platform::Task;

namespace {

// Shared by the handler and its running coroutines, so it lives until the last of them ends. The
// runtime is held by reference and must outlive them all.
struct HandlerState {
  RuntimeManager& runtime;
  ArtifactStore artifacts;
  AnalysisExecutor executor;
  AdaptiveAnalysisServices adaptive;
  std::function<JobTime()> clock;
  std::function<std::string()> next_run_id;
};

// Lines are compared whole, so stamping the same step again does not pile up duplicates.
void add_line_once(std::vector<std::string>& logs, std::string line) {
  if (std::find(logs.begin(), logs.end(), line) == logs.end()) logs.push_back(std::move(line));
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Adds the line once to the step's running record; the engine keeps such lines in the outcome's record.
Task<void> stamp_running_step_line(SystemStore& store, const AnalysisRequest& request, std::string line) {
  // The record is fetched at the time of stamping, as it may have changed during the model calls.
  // One that is gone or no longer running is left as it is.
  std::optional<JobStepRun> step = store.get_step_run(request.run_id, request.step_id);
  if (!step || step->status != RunStatus::Running) co_return;
  add_line_once(step->logs, std::move(line));
  co_await store.save_step_run(std::move(*step));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

Task<WorkflowStepAnswer> run_analysis_step(std::shared_ptr<HandlerState> state, WorkflowStepContext context) {
  AnalysisStepConfig config;
  try {
    // Only decoding errors become a refusal; other exceptions leave the coroutine.
    config = AnalysisStepConfig::from_json(context.step.config);
  } catch (const platform::json::DecodeError& e) {
    co_return WorkflowStepAnswer::refused(std::string(kInvalidAnalysisStepConfig) + e.decode_text());
  }
  // Checked before the request is composed, so a skipped step writes no journal and makes no model
  // call.
  if (config.policy.skip_if_artifact_exists) {
    if (auto existing = find_existing_analysis_artifact(state->artifacts, context.run, config)) {
      boost::json::object output{{"status", "skipped"}, {"report_artifact_id", existing->id}};
      co_return WorkflowStepResult(std::move(output), std::string(kSkippedAnalysisSummary),
                                   boost::json::object(), {"existing artifact reused: " + existing->id});
    }
  }
  SystemStore& store = state->runtime.store;
  AnalysisRequest request = co_await compose_job_analysis_request(store, context, config);
  // Stamped before the execution, so the journal path and working directory can be read from the
  // step while the model is still at work.
  co_await stamp_running_step_with_analysis_session(store, request);
  AnalysisOutcome executed =
      co_await execute_analysis_request(state->executor, request, config.policy, context.step.id);
  // A failed execution ends here: nothing is persisted and no adaptive resolution starts.
  if (!executed.ok()) co_return WorkflowStepAnswer::refused(executed.text());
  // Persisting comes first because the resolution below takes the artifact ids it yields. The
  // execution is moved out of the outcome, so later steps use the persisted one.
  PersistedAnalysisExecution persisted = co_await persist_analysis_execution(
      store, state->artifacts, context, config, std::move(executed.value()), state->clock);
  // The resolution's model calls (judgment, re-ask, fill) are counted, so each level of a nested plan shows
  // in its step's logs what it asked for.
  auto adaptive_calls = std::make_shared<int>(0);
  // The counter is shared by pointer, so copies of this executor add to the same number. The first
  // analysis ran on the plain executor and is not in it, hence the 1 added below: two adaptive
  // calls at depth 0 are logged as "depth 0: 3 (adaptive 2)".
  AnalysisExecutor counted{[inner = state->executor, adaptive_calls](AnalysisRequest adaptive_request) {
    ++*adaptive_calls;
    return inner.execute(std::move(adaptive_request));
  }};
  const AdaptiveAnalysisServices& adaptive = state->adaptive;
  std::optional<WorkflowStepAnswer> resolved = co_await resolve_adaptive_analysis_result(
      state->runtime, adaptive.compiler, adaptive.engine_factory, adaptive.child_run_executor, counted,
      request, context, config, persisted.execution, persisted.outcome, persisted.report_artifact_id,
      persisted.result_artifact_id, state->clock, state->next_run_id);
  // The count is final only once the resolution has ended, and the line is stamped whichever
  // answer is returned.
  co_await stamp_running_step_line(store, request,
                                   "analysis model calls at depth " + std::to_string(context.run.depth) +
                                       ": " + std::to_string(1 + *adaptive_calls) + " (adaptive " +
                                       std::to_string(*adaptive_calls) + ")");
  // No resolved answer means that the outcome of the first analysis stands.
  if (resolved) co_return std::move(*resolved);
  co_return std::move(persisted.outcome);
}

}  // namespace

WorkflowStepHandler analysis_step_handler(RuntimeManager& runtime, AnalysisStepHandlerOptions options) {
  std::function<JobTime()> clock = options.clock;
  if (!clock) clock = [] { return job_time_from_epoch_ms(epoch_ms_now()); };
  std::function<std::string()> next_run_id = options.next_run_id;
  // The default id follows the chosen clock, so a clock fixed at 1700 gives "run.1700". The lambda
  // takes its own copy, because the clock is moved into the state below.
  if (!next_run_id) next_run_id = [clock] { return "run." + std::to_string(clock()); };
  auto state = std::make_shared<HandlerState>(
      HandlerState{.runtime = runtime,
                   .artifacts = ArtifactStore(runtime.store),
                   .executor = options.executor ? *options.executor : default_analysis_executor(),
                   .adaptive = std::move(options.adaptive),
                   .clock = std::move(clock),
                   .next_run_id = std::move(next_run_id)});
  // The lambda holds the shared state and passes it on by value, so a run keeps it alive even
  // after the handler is gone.
  return WorkflowStepHandler{.kind = options.kind, .run = [state](WorkflowStepContext context) {
                               return run_analysis_step(state, std::move(context));
                             }};
}

std::optional<ArtifactRecord> find_existing_analysis_artifact(const ArtifactStore& artifacts,
                                                              const JobRun& run,
                                                              const AnalysisStepConfig& config) {
  ArtifactQuery query;
  // The search goes by job and not by run, so an active artifact from an earlier run of the same
  // job counts too. With several matches the first one listed is used.
  query.job_id = run.job_id;
  query.artifact_type = config.artifacts.report_artifact_type;
  query.logical_key = config.artifacts.logical_key;
  query.status = ArtifactStatus::Active;
  auto records = artifacts.list(query);
  if (records.empty()) return std::nullopt;
  return records.front();
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<void> stamp_running_step_with_analysis_session(SystemStore& store, AnalysisRequest request) {
  // The journal is written even when there is no step record to stamp.
  co_await write_analysis_tool_journal(request, {analysis_session_journal_entry(request)});
  std::optional<JobStepRun> step = store.get_step_run(request.run_id, request.step_id);
  if (!step) co_return;
  add_line_once(step->logs, "analysis session journal: " + analysis_tool_journal_path(request));
  add_line_once(step->logs, "analysis cwd: " + request.cwd);
  // A limit of zero or less is not logged.
  if (auto timeout = analysis_request_timeout_ms(request); timeout && *timeout > 0)
    add_line_once(step->logs, "analysis timeout_ms: " + std::to_string(*timeout));
  co_await store.save_step_run(std::move(*step));
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
