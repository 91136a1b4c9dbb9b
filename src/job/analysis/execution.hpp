#pragma once
// Running one analysis request through an executor under the step's policy, and the default executor's
// dispatch by execution mode.
//
// Every way an execution ends becomes an execution or one message: the executor's own failure text as it
// is; "Analysis step <id> timed out after <n>ms (tool journal: <path>)" when the policy's time-out passes
// first (the executor is cancelled, and with it the child processes it started), or, with the metadata
// flag "best_effort_on_timeout", a best-effort execution saying so; "Analysis exceeded token budget: <total>
// > <max>" over the budget; "Analysis execution failed: <error>" for anything the executor raised.
//
// Dispatch: a trimmed mode of exactly "acp" goes to the ACP runner (which lives above this package and is
// handed in), a provider mode to the provider-task runner, everything else to the local agent runner.

#include <cstdint>
#include <optional>
#include <string>

#include "job/analysis/config.hpp"
#include "job/analysis/request.hpp"
#include "platform/loop/async.hpp"

namespace job {

std::string timeout_error_message(std::string_view step_id, std::int32_t timeout_ms);
AnalysisExecution best_effort_timeout_analysis_execution(const AnalysisRequest& request,
                                                         std::string_view step_id, std::int32_t timeout_ms);
std::optional<std::string> policy_budget_exceeded(const AnalysisExecution& execution,
                                                  const AnalysisPolicy& policy);

// Raises nothing but a cancellation of the caller.
platform::Task<AnalysisOutcome> execute_analysis_request(AnalysisExecutor executor, AnalysisRequest request,
                                                         AnalysisPolicy policy, std::string step_id);

inline constexpr std::string_view kAcpRunnerMissing = "ACP analysis execution is not available here";
// Dispatch by execution mode; `acp_runner` answers ACP requests (absent: kAcpRunnerMissing).
platform::Task<AnalysisOutcome> run_default_analysis_runner(AnalysisRequest request,
                                                            AnalysisRunner acp_runner);
// The executor whose function is run_default_analysis_runner with the given ACP runner.
AnalysisExecutor default_analysis_executor(AnalysisRunner acp_runner = {});

}  // namespace job
