// The pure pieces of the chat command families: intake input, chat notes and queries, ACP chat bindings.

#include "gateway/server/chat/chat_commands.hpp"

#include <utility>

#include "gateway/server/chat/channel_sessions.hpp"
#include "job/chat/notify_preferences.hpp"
#include "job/store/store.hpp"
#include "platform/text/utf.hpp"

namespace gateway::server {

std::string trim_chat_text(std::string_view text) { return std::string(platform::utf::trim_blanks(text)); }

boost::json::value plan_job_input(std::string_view channel_id, std::string_view account_id,
                                  const channel::Message& message, std::string_view intake_text,
                                  std::vector<job::E2EStarterAttachment> attachments) {
  job::IntakeChatTarget target;
  target.channel_id = std::string(channel_id);
  target.account_id = std::string(account_id);
  target.recipient = message.chat_id;
  target.message_id = message.id;
  target.thread_id = message.thread_id;
  target.content_type = message.message_type;
  return job::job_intake_json(intake_text, std::move(attachments), std::move(target));
}

job::MemoryWriteRequest chat_memory_write_request(std::string_view channel_id, std::string_view account_id,
                                                  const channel::Message& message, std::string_view note,
                                                  std::string workspace) {
  const std::string content = trim_chat_text(note);
  job::MemoryWriteRequest request;
  request.kind = "note";
  request.title = trim_chat_text(platform::utf::truncate_utf16(content, kChatNoteTitleUnits));
  request.content = content;
  request.metadata = boost::json::object();
  request.tags = {"chat", "remember"};
  const std::string channel = "channel:" + std::string(channel_id);
  request.scope = {channel, channel + ":account:" + std::string(account_id), "recipient:" + message.chat_id};
  request.workspace = std::move(workspace);
  request.channel_id = std::string(channel_id);
  request.account_id = std::string(account_id);
  request.recipient = message.chat_id;
  request.thread_id = message.thread_id;
  return request;
}

job::MemoryQuery channel_memory_query(std::string_view channel_id, std::string_view account_id,
                                      std::string_view chat_id, const std::optional<std::string>& thread_id) {
  job::MemoryQuery query;
  query.channel_id = std::string(channel_id);
  query.account_id = std::string(account_id);
  query.recipient = std::string(chat_id);
  query.thread_id = thread_id;
  query.status = job::MemoryStatus::Active;
  return query;
}

boost::json::value acp_chat_binding_metadata(std::string_view channel_id, std::string_view account_id,
                                             const channel::Message& message) {
  boost::json::object metadata;
  metadata.emplace("channel_id", channel_id);
  metadata.emplace("account_id", account_id);
  metadata.emplace("recipient", message.chat_id);
  metadata.emplace("thread_id", acp::optional_json(message.thread_id));
  return metadata;
}

std::vector<acp::AcpSession> routable_sessions(const std::vector<acp::AcpSession>& sessions) {
  std::vector<acp::AcpSession> out;
  for (const auto& session : sessions)
    if (session.status == "attached" || session.status == "running") out.push_back(session);
  return out;
}

std::string acp_result_content(const boost::json::value& result) {
  const auto* object = result.if_object();
  if (object == nullptr) return "ACP run completed.";
  if (const auto* content = object->if_contains("content"); content != nullptr && content->is_string()) {
    const std::string_view text = content->get_string();
    if (!platform::utf::trim_blanks(text).empty()) return std::string(text);
  }
  if (const auto* status = object->if_contains("status"); status != nullptr && status->is_string())
    return "ACP run completed with status: " + std::string(status->get_string());
  return "ACP run completed.";
}

}  // namespace gateway::server

namespace gateway::server {

namespace {

std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

constexpr std::string_view kResumeWord = "/resume";

// The time a waiting run is ordered by: its finish, else its start, else 0.
job::JobTime wait_time(const job::JobRun& run) {
  return run.finished_at.value_or(run.started_at.value_or(0));
}

}  // namespace

bool is_slash_resume_reply(const channel::Message& message) {
  const auto lower = lowered_ascii(platform::utf::trim_blanks(message.text));
  return lower == kResumeWord || lower.starts_with("/resume ");
}

std::string slash_resume_text(const channel::Message& message) {
  const auto text = platform::utf::trim_blanks(message.text);
  const auto lower = lowered_ascii(text);
  if (lower == kResumeWord) return {};
  if (lower.starts_with("/resume ")) return trim_chat_text(text.substr(kResumeWord.size() + 1));
  return std::string(text);
}

boost::json::value message_resume_input(const channel::Message& message) {
  boost::json::object o;
  o.emplace("resume_message_id", message.id);
  o.emplace("resume_reply_to", message.reply_to_id ? boost::json::value(*message.reply_to_id) : nullptr);
  o.emplace("resume_content", message.text);
  o.emplace("resume_content_type", message.message_type);
  o.emplace("resume_thread_id", message.thread_id ? boost::json::value(*message.thread_id) : nullptr);
  o.emplace("resume_timestamp", message.timestamp);
  boost::json::array attachments;
  for (const auto& a : message.attachments) {
    boost::json::object item;
    item.emplace("id", a.id);
    item.emplace("mime_type", a.mime_type);
    item.emplace("url", a.url);
    item.emplace("filename", a.filename.value_or(""));
    item.emplace("size", a.size ? std::to_string(*a.size) : std::string());
    attachments.push_back(std::move(item));
  }
  o.emplace("attachments", std::move(attachments));
  return o;
}

int waiting_job_scoped_match_score(const std::optional<job::JobNotifyTarget>& target, const job::JobRun& run,
                                   std::string_view channel_id, std::string_view account_id,
                                   const channel::Message& message) {
  if (run.status != job::RunStatus::WaitingForInput || !target) return 0;
  if (target->channel_id != channel_id || target->account_id != account_id ||
      target->recipient != message.chat_id)
    return 0;
  return target->thread_id == message.thread_id ? 2 : 1;
}

std::optional<WaitingJob> latest_waiting_job_for_message(
    const job::SystemStore& store, std::string_view channel_id, std::string_view account_id,
    const channel::Message& message, const std::function<bool(const job::JobRun&)>& skip) {
  std::optional<WaitingJob> best;
  int best_score = 0;
  for (const auto& [id, run] : store.runs) {
    if (run.status != job::RunStatus::WaitingForInput || (skip && skip(run))) continue;
    const auto* definition = store.definitions.find(run.job_id);
    if (definition == nullptr) continue;
    const int score = waiting_job_scoped_match_score(job::resolve_job_notify_target(store, *definition), run,
                                                     channel_id, account_id, message);
    if (score == 0) continue;
    if (!best || score > best_score || (score == best_score && wait_time(run) > wait_time(best->run))) {
      best = WaitingJob{*definition, run};
      best_score = score;
    }
  }
  return best;
}

std::string render_resumed_job_reply(std::string_view job_id, std::string_view run_id,
                                     std::size_t attachments) {
  std::string text = "Resume input received from `/resume` reply.\nResumed waiting job `" +
                     std::string(job_id) + "`.\nRun: `" + std::string(run_id) + "`";
  if (attachments > 0) text += "\nAttachments: " + std::to_string(attachments);
  return text;
}

}  // namespace gateway::server
