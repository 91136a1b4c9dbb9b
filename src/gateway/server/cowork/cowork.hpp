#pragma once
// Cowork sessions: the operator UI's chat sessions, kept as entries of the gateway's chat-session store
// under "cowork:" + UUID keys. Here: the key, the summary (title, preview and state rules), the detail, the
// growth of an entry by one message, the linked job proposal and run, and the request records of the routes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/protocol/decode.hpp"
#include "gateway/server/core/http_error.hpp"
#include "gateway/server/core/sessions.hpp"
#include "trelmont/uuid/generator.hpp"

namespace job {
class SystemStore;
}

namespace gateway::server {

// "cowork:" + a fresh version-4 UUID.
std::string cowork_session_key(trelmont::uuid::Generator& uuids);

// The text without spaces, tabs, carriage returns and line feeds at both ends.
std::string_view trim_cowork_text(std::string_view text);
// Trimmed; past `n` UTF-16 code units, its first n - 3 units and "...".
std::string compact_cowork_preview(std::string_view text, std::size_t n);
// The operator's title, else the plan request, the linked proposal id, the last user message, the last
// message, else "New chat".
std::string cowork_message_title(const SessionEntry& entry);
// The last message that is not blank, cut to 120 units.
std::optional<std::string> session_last_message_preview(const SessionEntry& entry);
// "Plan", "Run", "Proposal" or "Chat".
std::string cowork_session_state(const SessionEntry& entry);
// The request alone, or with the notes under "Planning conversation notes:".
std::string planning_request_text(const std::string& request_text, const std::vector<std::string>& notes);
// Whether the session list shows the entry.
bool cowork_session_listed(const std::string& key, const SessionEntry& entry);

// A copy of the entry with one more message (a fresh id, the time `now`) and `updated_at` now.
SessionEntry append_session_message(const SessionEntry& entry, trelmont::uuid::Generator& uuids,
                                    std::int32_t now, std::string role, std::string kind, std::string content,
                                    std::optional<protocol::Json> metadata = std::nullopt);

struct CoworkSessionSummary {
  std::string session_key;
  std::string session_id;
  std::string title;
  std::int32_t updated_at = 0;
  std::string state;
  std::optional<std::string> last_message_preview;
  std::optional<std::string> channel;
  std::optional<std::string> cwd;
  std::optional<std::string> model_override;
  std::optional<std::string> provider_override;
  bool has_plan_mode = false;
  std::optional<std::string> linked_proposal_id;
  std::optional<std::string> linked_run_id;
  protocol::Json to_json() const;
};

CoworkSessionSummary cowork_session_summary(const std::string& key, const SessionEntry& entry);

struct CoworkSessionDetail {
  CoworkSessionSummary session;
  std::vector<SessionMessage> messages;
  std::optional<std::string> plan_preview;
  std::optional<protocol::Json> linked_proposal;
  std::optional<protocol::Json> linked_run;
  protocol::Json to_json() const;
};

// The summary and the messages; the caller adds the plan preview and the linked records it finds.
CoworkSessionDetail cowork_session_detail(const std::string& key, const SessionEntry& entry);
// The summary, the messages, the plan preview and the linked proposal and run as the job store holds them.
CoworkSessionDetail cowork_session_detail(const std::string& key, const SessionEntry& entry,
                                          const job::SystemStore& store);

// A job proposal linked to a session, as the detail shows it.
struct CoworkProposalRef {
  std::string id;
  std::string title;
  std::string summary;
  std::string status;
  std::string request_text;
  std::int32_t updated_at = 0;
  protocol::Json to_json() const;
};

// A job run linked to a session, as the detail shows it.
struct CoworkRunRef {
  std::string id;
  std::string job_id;
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::optional<std::string> current_step_id;
  std::optional<std::string> workspace_dir;
  protocol::Json to_json() const;
};

// The stored proposal or run of the id; none without an id or when the store does not hold it.
std::optional<CoworkProposalRef> proposal_ref_from_store(const job::SystemStore& store,
                                                         const std::optional<std::string>& id);
std::optional<CoworkRunRef> run_ref_from_store(const job::SystemStore& store,
                                               const std::optional<std::string>& id);
// The plan-mode candidate rendered as the chat's plan preview; none outside plan mode.
std::optional<std::string> cowork_plan_preview_text(const SessionEntry& entry);

// 404 "session_not_found": "Cowork session not found: <id>".
HttpError cowork_session_not_found(const std::string& id);

// Agent turns run in the session's directory: raises the 400 "invalid_cwd" when `cwd` is no directory.
void require_cowork_directory(const std::string& cwd);

// The stored directory when present and not blank (untrimmed), else `fallback`.
std::string cowork_effective_cwd(const SessionEntry& entry, const std::string& fallback);
// "Tool: <name>", "", "Arguments:", the arguments ("{}" when none) cut to 1600 units.
std::string cowork_tool_call_text(const std::string& tool_name, const std::optional<std::string>& arguments);
// "Tool: <name>", "", "Result:", the result cut to 2400 units.
std::string cowork_tool_result_text(const std::string& tool_name, const std::string& result);

struct CoworkMessageParams {
  std::string content;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  static CoworkMessageParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct CoworkSessionCreateParams {
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  static CoworkSessionCreateParams from_json(const protocol::Json& v, const protocol::Path& path);
};

// The body of the plan, preview and promote routes.
struct CoworkPlanParams {
  std::optional<std::string> request_text;
  std::optional<std::string> guidance;
  std::optional<std::string> cwd;
  static CoworkPlanParams from_json(const protocol::Json& v, const protocol::Path& path);
};

// The trimmed request text, else the trimmed guidance, else empty.
std::string cowork_plan_request_text(const CoworkPlanParams& params);

// The body of the resume route.
struct CoworkResumeParams {
  std::string content;
  static CoworkResumeParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct CoworkConfigParams {
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  static CoworkConfigParams from_json(const protocol::Json& v, const protocol::Path& path);
};

}  // namespace gateway::server
