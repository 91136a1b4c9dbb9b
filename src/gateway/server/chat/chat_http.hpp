#pragma once
// Chat channels: the conversations the channels' inbound messages start (security commands, the DM policy,
// job and ACP chat commands, agent turns), the channels API over HTTP and RPC, and the operator's side of DM
// pairing. It holds the gateway whose channels, sessions and security state it reads and changes; the
// gateway's route table (core/routes.cpp) names the path each handler answers.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/records.hpp"
#include "channel/extension.hpp"
#include "channel/message.hpp"
#include "gateway/protocol/frames.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "gateway/server/chat/channel_sessions.hpp"
#include "gateway/server/chat/chat_commands.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace job {
class GatewayJobApp;
struct E2EStarterAttachment;
}  // namespace job

namespace gateway::server {

// The channel routes' frame conversions: the request frame of the RPC method for the JSON body.
std::variant<protocol::RequestFrame, protocol::ErrorShape> parse_http_channel_configure_params(
    const std::string& channel_id, const protocol::Json& body);
std::variant<protocol::RequestFrame, protocol::ErrorShape> parse_http_channel_start_params(
    const std::string& channel_id, const protocol::Json& body);
std::variant<protocol::RequestFrame, protocol::ErrorShape> parse_http_channel_stop_params(
    const std::string& channel_id, const protocol::Json& body);

// The extension connector's view of a dial request's metadata.
std::optional<std::string> websocket_request_url(const channel::WebSocketDialRequest& request);
channel::FieldMap websocket_request_headers(const channel::WebSocketDialRequest& request);
channel::WebSocketClientConnector gateway_websocket_connector();

class Gateway;

class ChatHttp {
 public:
  // `starter_attachments` bounds the table of the files each chat thread has carried.
  ChatHttp(Gateway& gateway, const StarterAttachmentSettings& starter_attachments)
      : gateway_(gateway),
        thread_attachments_(starter_attachments.max_per_thread, starter_attachments.max_threads) {}

  // The reply to one inbound chat message: security commands, the direct-message policy, then an agent
  // turn. Raises the error of a failed step (a failed turn is a reply, not an error).
  platform::Task<channel::Message> handle_message(std::string channel_id, std::string account_id,
                                                  channel::Message message);
  // A channel's "cancel" or "force_cancel" of a chat's running answer; anything else is ignored.
  platform::Task<void> handle_event(std::string channel_id, std::string account_id,
                                    channel::ChannelEvent event);
  // A text reply to `inbound` from the account, with a fresh id.
  channel::Message channel_reply_message(const std::string& channel_id, const std::string& account_id,
                                         const channel::Message& inbound, std::string text);
  bool cancel_active_channel_session(const std::string& key) const {
    return active_channel_sessions_.cancel(key);
  }
  // Cancels the key's running turn, forgets its chat session and its registration: whether a turn ran.
  platform::Task<bool> force_cancel_active_channel_session(std::string key);
  const ActiveChannelSessions& active_channel_sessions() const { return active_channel_sessions_; }
  // The primary model named by the first tarnwick.json that names one; never raises.
  platform::Task<std::optional<std::string>> configured_primary_model_for_cwd(std::string cwd) const;
  // Sends a "progress" message with the stage word; a refused send is logged at Warn.
  platform::Task<void> send_channel_progress_message(std::string channel_id, std::string account_id,
                                                     channel::Message inbound, std::string stage);
  // ---- chat commands (chat_command_*.cpp) ----
  // The reply to a job chat command (or a plan-mode note, or a "/resume" reply), or none for any other
  // message. `native_allowed` is the command policy's answer, read once for the message.
  platform::Task<std::optional<channel::Message>> handle_job_chat_command(std::string channel_id,
                                                                          std::string account_id,
                                                                          channel::Message message,
                                                                          bool native_allowed);
  // The reply to an ACP chat command, or none for any other text.
  platform::Task<std::optional<channel::Message>> handle_acp_chat_command(std::string channel_id,
                                                                          std::string account_id,
                                                                          channel::Message message,
                                                                          bool native_allowed);
  // The chat's ACP sessions that take a run ("attached" or "running"), most recently updated first.
  std::vector<acp::AcpSession> routable_acp_sessions(const std::string& session_key) const;
  // Runs the session's backend with the message to its end and settles the session and the run.
  platform::Task<AcpChatRunResult> run_bound_acp_session(acp::AcpSession session, std::string message);
  // The job application service the chat commands plan, confirm and inspect with (the gateway's own).
  platform::Task<job::GatewayJobApp*> chat_job_app();
  // Replacements for how the chat commands start and stop runs (unset: the gateway's job runs).
  ChatJobRunControl& chat_job_runs() { return chat_job_runs_; }
  // ---- starter attachments ----
  void remember_thread_attachments(const std::string& channel_id, const std::string& account_id,
                                   const channel::Message& message);
  std::vector<job::E2EStarterAttachment> thread_starter_attachments(const std::string& channel_id,
                                                                    const std::string& account_id,
                                                                    const channel::Message& message) const;
  // The DM policy of the account, from the gateway's channel state ("pairing" when none is set).
  std::string configured_dm_policy(const std::string& channel_id, const std::string& account_id) const;
  // The approval scope of a message: channel:account:chat, and ":thread" for a thread that is not blank.
  static std::string security_scope_key(const std::string& channel_id, const std::string& account_id,
                                        const channel::Message& message);
  // Configures every stored channel again and starts its accounts marked for start.
  platform::Task<void> restore_channel_runtime();
  // The channel RPC methods: channels.list, channels.get, channels.configure, and channels.start (`start`)
  // and channels.stop.
  protocol::ResponseFrame channels_list_method(const protocol::RequestFrame& frame) const;
  protocol::ResponseFrame channels_get_method(const protocol::RequestFrame& frame) const;
  platform::Task<protocol::ResponseFrame> channels_configure(const protocol::RequestFrame& frame);
  platform::Task<protocol::ResponseFrame> channels_start_or_stop(const protocol::RequestFrame& frame,
                                                                 bool start);
  platform::Task<void> handle_list_channels(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_channel(std::string id, internal::httpx::ResponseWriter& writer);
  // `action` is configure, start or stop.
  platform::Task<void> handle_channel_action(internal::httpx::Request& request, std::string id,
                                             std::string action, internal::httpx::ResponseWriter& writer);
  // The operator's side of DM pairing: GET /v1/security/pairings, POST /v1/security/pairings/approve.
  platform::Task<void> handle_list_pairings(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_approve_pairing(internal::httpx::Request& request,
                                              internal::httpx::ResponseWriter& writer);

 private:
  platform::Task<std::optional<std::string>> handle_security_chat_command(const std::string& channel_id,
                                                                          const std::string& account_id,
                                                                          const channel::Message& message);
  platform::Task<channel::Message> run_channel_agent_turn(std::string channel_id, std::string account_id,
                                                          channel::Message message, std::string key);
  platform::Task<void> store_channel_session(std::string key, std::string conversation_id,
                                             std::string channel_id, std::string cwd, std::string model_name,
                                             std::optional<std::string> provider_override);
  Gateway& gateway_;
  ActiveChannelSessions active_channel_sessions_;
  ThreadAttachmentTable thread_attachments_;
  SessionTurnLocks channel_turn_locks_;
  ChatJobRunControl chat_job_runs_;
};

}  // namespace gateway::server
