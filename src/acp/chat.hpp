#pragma once
// The five ACP chat commands ("/acp-targets", "/acp-status", "/acp-attach", "/acp-detach", "/acp-run"):
// parsing one chat message into an action, and the plain-text replies. Also the readable content of a run
// and its stdout/stderr preview, which the UI snapshot shares. Pure functions that never fail.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/records.hpp"

namespace acp {

struct AcpChatAction {
  enum class Kind { Targets, Status, Attach, Detach, Run };
  Kind kind;
  std::string argument;  // Attach, Detach, Run: the trimmed argument, possibly empty
  bool operator==(const AcpChatAction&) const = default;
};

std::pair<std::string, std::string> split_acp_chat_command(std::string_view text);
std::optional<AcpChatAction> parse_acp_chat_action(std::string_view text);

std::optional<std::string> run_result_content(const AcpRun& run);
std::optional<std::string> chat_run_summary(const AcpRun& run);
std::string chat_stdio_preview(const AcpRun& run);
std::optional<AcpRun> latest_run_for_status(const AcpSession& session, const std::vector<AcpRun>& runs);
std::string render_session_status_line(const AcpSession& session, const std::vector<AcpRun>& runs);

std::string render_acp_targets(const std::vector<AcpTarget>& targets);
std::string render_acp_status(std::string_view session_key, const std::vector<AcpSession>& sessions,
                              const std::vector<AcpRun>& runs);
std::string render_acp_ambiguous_sessions(const std::vector<AcpSession>& sessions);
std::string render_acp_attached(const AcpSession& session);
std::string render_acp_detached(const AcpSession& session);
std::string render_acp_run_failed(std::string_view error);

}  // namespace acp
