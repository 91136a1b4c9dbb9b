/*
 * Turns one chat message into an optional action, and turns target, session and run records into
 * plain-text replies. For a status reply, each session line looks up a run of that session, then
 * adds the run's readable content and a preview of its output streams. Nothing is kept between
 * calls, and the actions are only described here, not carried out. The order of the run list
 * passed in decides which run a session shows.
 */
#include "acp/chat.hpp"

namespace acp {

namespace json = boost::json;

namespace {

// The result's text under `key` when the result is an object and the value a string.
std::optional<std::string> result_text(const AcpRun& run, std::string_view key) {
  // A run may have no result, or one that is not an object, such as the number 5; both count as
  // having no text.
  if (!run.result || !run.result->is_object()) return std::nullopt;
  const json::value* v = run.result->as_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Newlines go between lines only, so a reply never gains a trailing one.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> split_acp_chat_command(std::string_view text) {
  std::string trimmed = trim_text(text);
  // Only a space ends the command word. "/acp-run\nfix" therefore stays one word and matches no
  // command, while line breaks and double spaces inside an argument survive.
  std::size_t space = trimmed.find(' ');
  if (space == std::string::npos) return {trimmed, ""};
  return {trimmed.substr(0, space), trim_text(std::string_view(trimmed).substr(space + 1))};
}

std::optional<AcpChatAction> parse_acp_chat_action(std::string_view text) {
  std::string trimmed = trim_text(text);
  if (!trimmed.starts_with("/")) return std::nullopt;
  auto [word, argument] = split_acp_chat_command(trimmed);
  using K = AcpChatAction::Kind;
  // The whole word must match, case included, so "/acp-statuses" is not a command. Targets and
  // Status drop whatever follows the word.
  if (word == "/acp-targets") return AcpChatAction{K::Targets, ""};
  if (word == "/acp-status") return AcpChatAction{K::Status, ""};
  if (word == "/acp-attach") return AcpChatAction{K::Attach, argument};
  if (word == "/acp-detach") return AcpChatAction{K::Detach, argument};
  if (word == "/acp-run") return AcpChatAction{K::Run, argument};
  return std::nullopt;
}

std::optional<std::string> run_result_content(const AcpRun& run) {
  // The first non-blank text wins: content " " with stdout " out \n" gives "out". The run's own
  // error is used only when all three are missing or blank.
  for (auto key : {"content", "stdout", "stderr"})
    if (auto text = result_text(run, key); text && !is_blank(*text)) return trim_text(*text);
  if (run.error && !is_blank(*run.error)) return trim_text(*run.error);
  return std::nullopt;
}

std::optional<std::string> chat_run_summary(const AcpRun& run) { return run_result_content(run); }

std::string chat_stdio_preview(const AcpRun& run) {
  auto out_text = result_text(run, "stdout");
  auto err_text = result_text(run, "stderr");
  // Both streams must be present as strings, though either may be empty. A result with stdout
  // alone gives no preview.
  if (!out_text || !err_text) return "";
  std::string out = trim_text(*out_text), err = trim_text(*err_text);
  if (!out.empty() && !err.empty()) return "stdout=" + out + "\nstderr=" + err;
  if (!out.empty()) return "stdout=" + out;
  if (!err.empty()) return "stderr=" + err;
  return "";
}

std::optional<AcpRun> latest_run_for_status(const AcpSession& session, const std::vector<AcpRun>& runs) {
  // No times are compared: the first run of the session in the list is taken, so callers must put
  // the newest first.
  for (const auto& run : runs)
    if (run.session_id == session.id) return run;
  return std::nullopt;
}

std::string render_session_status_line(const AcpSession& session, const std::vector<AcpRun>& runs) {
  // The workspace is preferred over the cwd here; the target list below prefers the cwd.
  std::string location = session.workspace ? *session.workspace : session.cwd ? *session.cwd : ".";
  std::string line = session.id + " -> " + session.target_id + " [" + session.status + "] @ " + location;
  auto run = latest_run_for_status(session, runs);
  if (!run) return line;
  line += " | run " + run->id + " [" + run->status + "]";
  auto summary = chat_run_summary(*run);
  // Stopping here loses no preview, because non-blank stdout or stderr would already have produced
  // a summary.
  if (!summary) return line;
  line += " " + *summary;
  std::string preview = chat_stdio_preview(*run);
  if (!is_blank(preview)) line += "\n  " + preview;
  return line;
}

std::string render_acp_targets(const std::vector<AcpTarget>& targets) {
  if (targets.empty()) return "No ACP targets configured.";
  std::vector<std::string> lines{"ACP targets:"};
  for (const auto& t : targets) {
    std::string location = t.cwd ? *t.cwd : t.workspace ? *t.workspace : ".";
    // A target without a label shows its id twice, as in "t2 (other) - t2 @ /c".
    lines.push_back(t.id + " (" + t.backend + ") - " + t.label.value_or(t.id) + " @ " + location);
  }
  return join_lines(lines);
}

std::string render_acp_status(std::string_view session_key, const std::vector<AcpSession>& sessions,
                              const std::vector<AcpRun>& runs) {
  // An empty list gets a hint on how to attach, and the session key is not mentioned.
  if (sessions.empty()) return "No ACP session is bound to this chat.\nUse /acp-attach <target_id>.";
  std::vector<std::string> lines{"ACP sessions for " + std::string(session_key) + ":"};
  for (const auto& s : sessions) lines.push_back(render_session_status_line(s, runs));
  return join_lines(lines);
}

std::string render_acp_ambiguous_sessions(const std::vector<AcpSession>& sessions) {
  std::vector<std::string> lines{
      "Multiple ACP sessions are bound to this chat. Detach one or target a single chat/session."};
  for (const auto& s : sessions) lines.push_back(s.id + " -> " + s.target_id + " [" + s.status + "]");
  return join_lines(lines);
}

std::string render_acp_attached(const AcpSession& session) {
  return join_lines({"ACP session attached.", "Session: " + session.id, "Target: " + session.target_id,
                     "Status: " + session.status});
}

std::string render_acp_detached(const AcpSession& session) {
  return join_lines({"ACP session detached.", "Session: " + session.id, "Target: " + session.target_id});
}

std::string render_acp_run_failed(std::string_view error) { return "ACP run failed: " + std::string(error); }

}  // namespace acp
