#pragma once
// The ACP analysis runner: an analysis step whose execution mode is "acp" has an external coding agent do
// the work. The runner opens (or reuses) the ACP session bound to the step on the request's execution
// target, records an ACP run, launches the agent with one message (system prompt, then prompt), records the
// outcome on the run and the session, and turns the agent's result into the step's execution, carrying
// the patch receipt of the agent's changes.
//
// Ids derive from the run and step ids, so a retry of a step reuses its session and replaces its run
// record. Errors raised by the runtime's own operations pass through; a cancel (the policy's time-out)
// ends the agent's process group.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/analysis/request.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace acp {

inline constexpr std::string_view kAcpTargetRequired = "ACP analysis execution requires execution_target";
inline constexpr std::string_view kAcpAnalysisFailed = "ACP analysis execution failed";

// "job-analysis-<run>-<step>", "job.analysis:<run>:<step>", "acp-<run>-<step>".
std::string analysis_acp_session_id(std::string_view run_id, std::string_view step_id);
std::string analysis_acp_session_key(std::string_view run_id, std::string_view step_id);
std::string analysis_acp_run_id(std::string_view run_id, std::string_view step_id);
// The system prompt trimmed, "\n\n", the prompt trimmed; the whole trimmed again.
std::string analysis_acp_message(const job::AnalysisRequest& request);
// "job_id", "job_run_id", "job_step_id", "execution_mode": "acp", "execution_target" (when set), then the
// members of the request's metadata object set over them.
boost::json::object analysis_acp_linkage_metadata(const job::AnalysisRequest& request);

// The result's string "status", else "completed".
std::string acp_result_status(const boost::json::value& result);
// The result's non-blank "stderr", else its non-blank "content", trimmed; none for a non-object.
std::optional<std::string> acp_result_error(const boost::json::value& result);
// The result's string "content", else the result as compact JSON.
std::string acp_result_content(const boost::json::value& result);
std::optional<boost::json::value> acp_result_patch_receipt(const boost::json::value& result);
std::optional<std::string> acp_patch_receipt_result_decision(const boost::json::value& receipt);
// Milliseconds since the Unix epoch.
std::int64_t current_analysis_time_ms();

platform::Task<job::AnalysisOutcome> run_acp_analysis_runner(job::AnalysisRequest request);

}  // namespace acp
