// The pure pieces of the chat command families: intake input, chat notes and queries, ACP chat bindings.

#include "gateway/server/chat_commands.hpp"

#include <limits>
#include <utility>

#include "gateway/server/channel_sessions.hpp"
#include "platform/utf.hpp"

namespace gateway::server {

std::string trim_chat_text(std::string_view text) { return std::string(platform::utf::trim_blanks(text)); }

std::string plan_mode_session_key(std::string_view channel_id, std::string_view account_id,
                                  const channel::Message& message, std::string_view dm_scope) {
  return channel_session_key(channel_id, account_id, message.chat_id, message.thread_id, dm_scope);
}

std::vector<job::E2EStarterAttachment> message_starter_attachments(const channel::Message& message) {
  std::vector<job::E2EStarterAttachment> out;
  out.reserve(message.attachments.size());
  for (const auto& a : message.attachments) {
    job::E2EStarterAttachment s{a.id, a.mime_type, a.url, a.filename, std::nullopt};
    if (a.size && *a.size >= std::numeric_limits<std::int32_t>::min() &&
        *a.size <= std::numeric_limits<std::int32_t>::max())
      s.size = static_cast<std::int32_t>(*a.size);
    out.push_back(std::move(s));
  }
  return out;
}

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
