#include "job/analysis/execution.hpp"

#include "job/analysis/journal.hpp"
#include "job/analysis/local_runner.hpp"
#include "job/analysis/single_response.hpp"
#include "transport/errors.hpp"

namespace job {

namespace json = boost::json;

std::string timeout_error_message(std::string_view step_id, std::int32_t timeout_ms) {
  return "Analysis step " + std::string(step_id) + " timed out after " + std::to_string(timeout_ms) + "ms";
}

AnalysisExecution best_effort_timeout_analysis_execution(const AnalysisRequest& request,
                                                         std::string_view step_id, std::int32_t timeout_ms) {
  json::object metadata;
  metadata["job_id"] = request.job_id;
  metadata["run_id"] = request.run_id;
  metadata["step_id"] = request.step_id;
  metadata["best_effort_on_timeout"] = true;
  metadata["timeout_ms"] = timeout_ms;
  metadata["tool_call_journal_path"] = analysis_tool_journal_path(request);
  // Usage is left empty because no token count is known after a timeout, so the budget check that
  // follows lets this execution pass.
  return AnalysisExecution{
      .model = request.model,
      .content = timeout_error_message(step_id, timeout_ms) +
                 "; continuing because `best_effort_on_timeout` is enabled. Inspect workspace artifacts and "
                 "blockers for the bounded result.",
      .conversation_id = std::nullopt,
      .usage = std::nullopt,
      .metadata = std::move(metadata)};
}

std::optional<std::string> policy_budget_exceeded(const AnalysisExecution& execution,
                                                  const AnalysisPolicy& policy) {
  // Without a limit or a token count there is nothing to compare. The limit itself is still
  // allowed: with a maximum of 1000, a total of 1000 passes and 1001 is refused.
  if (!policy.max_total_tokens || !execution.usage) return std::nullopt;
  if (execution.usage->total_tokens <= *policy.max_total_tokens) return std::nullopt;
  return "Analysis exceeded token budget: " + std::to_string(execution.usage->total_tokens) + " > " +
         std::to_string(*policy.max_total_tokens);
}

// The parameters are taken by value so that they live in the coroutine's frame; the lambda given
// to the timer refers to them across the wait.
platform::Task<AnalysisOutcome> execute_analysis_request(AnalysisExecutor executor, AnalysisRequest request,
                                                         AnalysisPolicy policy, std::string step_id) {
  std::optional<AnalysisOutcome> outcome;
  std::exception_ptr raised;
  bool timed_out = false;
  // Caught by hand: a timeout is told apart by its type.
  try {
    // Tests whether a limit is present, not its size, so a limit of 0 also goes through the timer.
    if (policy.timeout_ms) {
      // The timer races the executor; when it wins, the executor's work is cancelled before this returns.
      outcome = co_await platform::with_timeout<AnalysisOutcome>(
          *policy.timeout_ms, [&executor, &request]() { return executor.execute(request); });
    } else {
      outcome = co_await executor.execute(request);
    }
  } catch (const platform::TimeoutError&) {
    timed_out = true;
    raised = std::current_exception();
  } catch (...) {
    // Cancellation must reach the caller as it is; turned into a refusal, it would look like a
    // failed analysis.
    if (platform::is_cancellation(std::current_exception())) throw;
    raised = std::current_exception();
  }

  // A TimeoutError raised by the executor when the policy has no limit is not a step timeout, and
  // is reported below as an ordinary failure.
  if (timed_out && policy.timeout_ms) {
    if (!analysis_best_effort_on_timeout(request))
      co_return AnalysisOutcome::refused(timeout_error_message(step_id, *policy.timeout_ms) +
                                         " (tool journal: " + analysis_tool_journal_path(request) + ")");
    outcome = best_effort_timeout_analysis_execution(request, step_id, *policy.timeout_ms);
  } else if (raised) {
    co_return AnalysisOutcome::refused("Analysis execution failed: " + transport::error_summary(raised));
  }

  // The outcome is set by now: the executor returned one, the best-effort branch built one, or the
  // function has already returned.
  if (!outcome->ok()) co_return std::move(*outcome);
  // Checked after the run, so the tokens are already spent; the refusal replaces the finished
  // result.
  if (std::optional<std::string> over = policy_budget_exceeded(outcome->value(), policy))
    co_return AnalysisOutcome::refused(std::move(*over));
  co_return std::move(*outcome);
}

platform::Task<AnalysisOutcome> run_default_analysis_runner(AnalysisRequest request,
                                                            AnalysisRunner acp_runner) {
  // Tested before the provider mode, so a mode that both checks accept goes to the ACP runner. A
  // missing runner is a refusal, with no fallback to the local one.
  if (acp_analysis_execution_requested(request.execution_mode)) {
    if (!acp_runner) co_return AnalysisOutcome::refused(std::string(kAcpRunnerMissing));
    co_return co_await acp_runner(std::move(request));
  }
  if (provider_execution_requested(request.execution_mode))
    co_return co_await run_provider_task_analysis_runner(std::move(request), run_local_analysis_runner);
  co_return co_await run_local_analysis_runner(std::move(request));
}

AnalysisExecutor default_analysis_executor(AnalysisRunner acp_runner) {
  // The runner is copied into each call's coroutine, so the executor can serve several requests
  // and a running task does not depend on this lambda staying alive.
  return AnalysisExecutor{[acp_runner = std::move(acp_runner)](AnalysisRequest request) {
    return run_default_analysis_runner(std::move(request), acp_runner);
  }};
}

}  // namespace job
