#pragma once
// Job work run by an external coding agent as a gateway ACP run: the names of the sessions and runs it
// opens, the message it sends and the test that a request asks for it.

#include <optional>
#include <string>

namespace job {
struct AnalysisRequest;
}

namespace gateway::server {

// Whether `mode`, trimmed of spaces, tabs, carriage returns and line feeds, is exactly "acp".
bool acp_execution_requested(const std::optional<std::string>& mode);
bool acp_analysis_execution_requested(const job::AnalysisRequest& request);

// "acp-analysis-session-<run>-<step>", "job-analysis:<run>:<step>", "acp-analysis-<run>-<step>".
std::string gateway_analysis_acp_session_id(const std::string& run_id, const std::string& step_id);
std::string gateway_analysis_session_key(const std::string& run_id, const std::string& step_id);
std::string gateway_analysis_acp_run_id(const std::string& run_id, const std::string& step_id);
// "acp-<child run>", "acp-session-<child run>", "job-child:<child run>".
std::string gateway_child_acp_run_id(const std::string& child_run_id);
std::string gateway_child_acp_session_id(const std::string& child_run_id);
std::string gateway_child_run_session_key(const std::string& child_run_id);

// The system prompt and the composed prompt, each kept as given when not blank, joined by an empty line.
std::string acp_child_run_message(const job::AnalysisRequest& request);

}  // namespace gateway::server
