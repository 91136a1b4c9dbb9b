#pragma once
// The jobs API's pieces that need no gateway: the id parameters of the RPC methods, and how ACP sessions and
// ACP runs are tied to a job run (their linkage metadata) and shown in the job run's UI document.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/records.hpp"
#include "gateway/protocol/frames.hpp"

namespace job {
struct JobRun;
struct JobUiRemoteLink;
struct JobUiHandoff;
class SystemStore;
}  // namespace job

namespace gateway::server {

// The `job_id` string of the params, unchanged: "missing_params" without params, "invalid_params" for params
// that are not an object, "missing_job_id" for a member that is absent or not a string.
std::variant<std::string, protocol::ErrorShape> parse_job_id_param(const protocol::RequestFrame& frame);
// The same for `run_id` ("missing_run_id").
std::variant<std::string, protocol::ErrorShape> parse_job_run_id_param(const protocol::RequestFrame& frame);

// A session's metadata, none when it is the empty object.
std::optional<boost::json::value> session_linkage(const acp::AcpSession& session);
// The `metadata` member of the run's request, when the request is an object that has one.
std::optional<boost::json::value> run_linkage(const acp::AcpRun& run);
// The linkage names the run (linked_job_run_id), its job (linked_job_id) or its workspace directory
// (linked_workspace), tested in this order; members that are not strings count as absent.
bool linkage_matches_job_run(const job::JobRun& run, const std::optional<boost::json::value>& linkage);
std::optional<std::string> linkage_node_id(const std::optional<boost::json::value>& linkage);
std::optional<std::string> linkage_step_id(const std::optional<boost::json::value>& linkage);
// Adds the link to the handoff of its linkage's node and step (a new one at the end when there is none);
// a link whose metadata holds no object `linkage` with a string node id joins none.
void append_handoff(std::vector<job::JobUiHandoff>& handoffs, const job::JobUiRemoteLink& link);
// The run result's trimmed `content`, else its trimmed `stdout`, else the run's trimmed error; none when
// all are blank.
std::optional<std::string> run_result_summary(const acp::AcpRun& run);
// The UI links of a session ("acp-session:<id>") and of a run ("acp-run:<id>").
job::JobUiRemoteLink acp_session_remote_link(const acp::AcpSession& session);
job::JobUiRemoteLink acp_run_remote_link(const acp::AcpRun& run);
// The step of the run's first step run that is Running or WaitingForInput.
std::optional<std::string> current_run_step_id(const job::SystemStore& store, std::string_view run_id);

}  // namespace gateway::server
