// The gateway as the channels' message handler: the fixed routing of an inbound chat message (security
// commands, the direct-message policy, an agent turn), the channels' stop requests, the agent turn with its
// progress messages, and the operator's side of DM pairing.

#include <boost/json.hpp>
#include <exception>
#include <utility>

#include "acp/chat.hpp"
#include "agent/agent.hpp"
#include "gateway/server/chat/channel_turns.hpp"
#include "gateway/server/chat/dm_policy.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "model/loader.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "security/commands.hpp"
#include "security/security.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/uuid/uuid.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): the gateway methods run while the gateway's shared owner
// holds it, and handlers while the server owns the request and the writer.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

using internal::httpx::Request;
using internal::httpx::ResponseWriter;

// Hands the channels' traffic to the gateway while it lives; a channel that outlives it gets an error.
class WeakMessageHandler final : public channel::MessageHandler {
 public:
  explicit WeakMessageHandler(std::weak_ptr<Gateway> gateway) : gateway_(std::move(gateway)) {}

  platform::Task<channel::Message> handle_message(std::string channel_id, std::string account_id,
                                                  channel::Message message) override {
    auto gateway = gateway_.lock();
    if (!gateway) throw platform::Failure("gateway stopped");
    co_return co_await gateway->chat_http().handle_message(std::move(channel_id), std::move(account_id),
                                                           std::move(message));
  }
  platform::Task<void> handle_event(std::string channel_id, std::string account_id,
                                    channel::ChannelEvent event) override {
    auto gateway = gateway_.lock();
    if (!gateway) co_return;
    co_await gateway->chat_http().handle_event(std::move(channel_id), std::move(account_id),
                                               std::move(event));
  }

 private:
  std::weak_ptr<Gateway> gateway_;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The turn's reply text and stage, and the progress sends the listener makes from the agent's events.
struct TurnListenerState {
  std::shared_ptr<Gateway> gateway;
  std::string channel_id;
  std::string account_id;
  channel::Message inbound;
  TurnProgress progress;
};

platform::Task<void> on_turn_event(std::shared_ptr<TurnListenerState> state, event::Event e) {
  auto stage = state->progress.observe(e.desc());
  if (stage)
    co_await state->gateway->chat_http().send_channel_progress_message(state->channel_id, state->account_id,
                                                                       state->inbound, std::move(*stage));
}

}  // namespace

std::shared_ptr<channel::MessageHandler> Gateway::message_handler() {
  return std::make_shared<WeakMessageHandler>(weak_from_this());
}

channel::Message ChatHttp::channel_reply_message(const std::string& channel_id, const std::string& account_id,
                                                 const channel::Message& inbound, std::string text) {
  auto reply = inbound.reply(gateway_.new_uuid(), account_id, std::move(text), gateway_.now_ms());
  reply.channel = channel_id;
  return reply;
}

std::string ChatHttp::configured_dm_policy(const std::string& channel_id,
                                           const std::string& account_id) const {
  return gateway::server::configured_dm_policy(gateway_.channel_state(), channel_id, account_id);
}

std::string ChatHttp::security_scope_key(const std::string& channel_id, const std::string& account_id,
                                         const channel::Message& message) {
  return security::approval_scope_key(channel_id, account_id, message.chat_id, message.thread_id);
}

platform::Task<std::optional<std::string>> ChatHttp::handle_security_chat_command(
    const std::string& channel_id, const std::string& account_id, const channel::Message& message) {
  auto action = security::parse_security_chat_action(message.text);
  if (!action) co_return std::nullopt;
  security::ChatScope scope{channel_id, account_id, message.chat_id, message.thread_id};
  co_return co_await security::run_security_chat_action(
      gateway_.shared_security(), std::move(scope), std::move(*action),
      [this] { return gateway_.new_uuid(); }, security::record_time(gateway_.now_ms()));
}

platform::Task<channel::Message> ChatHttp::handle_message(std::string channel_id, std::string account_id,
                                                          channel::Message message) {
  auto self = gateway_.shared_from_this();
  // Security commands come first: an unpaired chat must be able to ask for its pairing.
  if (auto reply = co_await handle_security_chat_command(channel_id, account_id, message))
    co_return channel_reply_message(channel_id, account_id, message, std::move(*reply));
  const auto policy = configured_dm_policy(channel_id, account_id);
  if (policy == "pairing" && !gateway_.security().is_paired(channel_id, account_id, message.chat_id))
    co_return channel_reply_message(channel_id, account_id, message,
                                    security::render_pairing_required(policy));
  // Only a message that passed the policy leaves its files for the thread's later job plans.
  remember_thread_attachments(channel_id, account_id, message);
  auto key = message_session_key(channel_id, account_id, message, gateway_.security().dm_scope());
  // The command policy is read once: the job and the ACP commands of this message see the same answer.
  const bool native_allowed = gateway_.security().allows_native_commands(true);
  // A job command waits for the job store's lock (a bound of seconds); when another process holds it past
  // that, the chat is told, so the message is never dropped without an answer.
  std::optional<std::string> store_busy;
  try {
    if (auto reply = co_await handle_job_chat_command(channel_id, account_id, message, native_allowed))
      co_return std::move(*reply);
  } catch (const trelmont::fsx::LockBusy& busy) {
    store_busy = platform::error_text(busy);
  }
  if (store_busy) {
    co_await gateway_.logger().warn("Chat job command failed, the job store is locked by another process: " +
                                    *store_busy);
    co_return channel_reply_message(
        channel_id, account_id, message,
        "The job store is busy (another process holds it); this message was not carried out. Send it again "
        "in a moment.");
  }
  if (auto reply = co_await handle_acp_chat_command(channel_id, account_id, message, native_allowed))
    co_return std::move(*reply);
  if (auto bound = routable_acp_sessions(key); bound.size() == 1) {
    auto result = co_await run_bound_acp_session(std::move(bound.front()), message.text);
    co_return channel_reply_message(
        channel_id, account_id, message,
        result.ok ? std::move(result.text) : acp::render_acp_run_failed(result.text));
  }
  const bool empty = blank(message.text);
  if (empty && message.attachments.empty())
    co_return channel_reply_message(channel_id, account_id, message, std::string(kEmptyMessageReply));
  if (is_non_text_attachment_message(message) || empty)
    co_return channel_reply_message(channel_id, account_id, message, std::string(kSavedAttachmentsReply));
  co_return co_await run_channel_agent_turn(std::move(channel_id), std::move(account_id), std::move(message),
                                            std::move(key));
}

platform::Task<void> ChatHttp::handle_event(std::string channel_id, std::string account_id,
                                            channel::ChannelEvent event) {
  auto self = gateway_.shared_from_this();
  auto request = read_stop_request(event.event_type, event.data);
  if (!request) co_return;
  auto key = channel_session_key(channel_id, account_id, request->chat_id, request->thread_id,
                                 gateway_.security().dm_scope());
  if (request->force)
    co_await force_cancel_active_channel_session(std::move(key));
  else
    cancel_active_channel_session(key);
}

platform::Task<bool> ChatHttp::force_cancel_active_channel_session(std::string key) {
  const bool running = active_channel_sessions_.cancel(key);
  co_await gateway_.sessions().reset_and_save(key);
  active_channel_sessions_.forget(key);
  co_return running;
}

platform::Task<std::optional<std::string>> ChatHttp::configured_primary_model_for_cwd(std::string cwd) const {
  for (const auto& path : tarnwick_config_path_candidates(cwd, gateway_.home())) {
    // A file that cannot be read or parsed names no model.
    std::optional<std::optional<std::string>> primary;
    (void)co_await platform::failure_of(
        [](std::string file) -> platform::Task<std::optional<std::string>> {
          auto text =
              co_await trelmont::fsx::read_product_file(file, trelmont::fsx::bounds::kSettingsFileBytes);
          co_return configured_primary_model_from_json(platform::json::parse_settings(text));
        }(path),
        primary);
    if (primary && *primary) co_return std::move(*primary);
  }
  co_return std::nullopt;
}

platform::Task<void> ChatHttp::send_channel_progress_message(std::string channel_id, std::string account_id,
                                                             channel::Message inbound, std::string stage) {
  auto message = channel_reply_message(channel_id, account_id, inbound, std::move(stage));
  message.message_type = "progress";
  auto sent = co_await gateway_.channel_manager().send_message(channel_id, inbound.chat_id,
                                                               std::move(message), account_id);
  if (!sent.ok())
    co_await gateway_.logger().warn("Failed to send channel progress message: " + channel_id + " / " +
                                    account_id + " / " + sent.error().display());
}

platform::Task<void> ChatHttp::store_channel_session(std::string key, std::string conversation_id,
                                                     std::string channel_id, std::string cwd,
                                                     std::string model_name,
                                                     std::optional<std::string> provider_override) {
  SessionEntry entry;
  if (const auto* old = gateway_.sessions().get(key)) entry = *old;
  entry.session_id = std::move(conversation_id);
  entry.updated_at = protocol::low32(gateway_.now_ms());
  entry.channel = std::move(channel_id);
  entry.model_override = std::move(model_name);
  entry.provider_override = std::move(provider_override);
  entry.cwd = std::move(cwd);
  co_await gateway_.sessions().save_entry(std::move(key), std::move(entry));
}

platform::Task<channel::Message> ChatHttp::run_channel_agent_turn(std::string channel_id,
                                                                  std::string account_id,
                                                                  channel::Message message, std::string key) {
  auto self = gateway_.shared_from_this();
  // One turn per conversation at a time: the next message of the chat resumes what this one stored.
  auto turn_lock = co_await channel_turn_locks_.lock(key);
  std::optional<SessionEntry> entry;
  if (const auto* stored = gateway_.sessions().get(key)) entry = *stored;
  const std::string cwd = entry && entry->cwd ? *entry->cwd : gateway_.cwd();
  const auto configured = co_await configured_primary_model_for_cwd(cwd);
  const auto selector =
      entry ? resolve_channel_model_override(entry->model_override, configured) : configured;

  auto loaded = co_await model::load(gateway_.home(), cwd, selector);
  if (!loaded) throw platform::Failure("No model available for channel reply");
  const model::Model& model = *loaded;

  tarnwick::TarnwickPtr host;
  std::optional<trelmont::uuid::Uuid> conversation;
  if (entry) {
    try {
      conversation = trelmont::uuid::parse(entry->session_id);
    } catch (const trelmont::uuid::ParseError&) {
      conversation.reset();  // a new conversation replaces one whose id no longer reads
    }
  }
  if (conversation) {
    tarnwick::ResumeOptions options;
    options.logger = gateway_.logger();
    options.model = model;
    options.home = gateway_.home();
    options.id = *conversation;
    options.initial_message = message.text;
    host = co_await tarnwick::Tarnwick::resume(std::move(options));
  } else {
    tarnwick::NewOptions options;
    options.logger = gateway_.logger();
    options.model = model;
    options.home = gateway_.home();
    options.cwd = cwd;
    options.initial_message = message.text;
    host = co_await tarnwick::Tarnwick::create(std::move(options));
  }
  const auto& agent = host->agent();
  std::weak_ptr<event::ExternalEventQueue> inbox = agent->external_event_queue();
  const auto turn = active_channel_sessions_.register_turn(key, [inbox] {
    if (auto queue = inbox.lock()) queue->send(event::Cancelled{});
  });
  auto state = std::make_shared<TurnListenerState>(
      TurnListenerState{self, channel_id, account_id, message, TurnProgress(channel_id == "feishu")});
  auto listener = [state](const event::Event& e) { return on_turn_event(state, e); };
  if (channel_id == "feishu") {
    agent->add_listener(std::move(listener));
  } else {
    // Without announcements the resumed history only leaves a reply text, found from its end: the listener
    // is not handed it, so a turn's work does not grow with the chat's length.
    state->progress.pass_over(agent->conversation()->events(), agent->history_size());
    agent->add_listener_past_history(std::move(listener));
  }

  // Caught by hand (here and below): the turn's registration is cleared on a cancel too.
  std::exception_ptr failed;
  try {
    co_await agent->start();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    active_channel_sessions_.clear(key, turn);
    if (platform::is_cancellation(failed)) std::rethrow_exception(failed);
    co_return channel_reply_message(channel_id, account_id, message,
                                    "Channel chat failed: " + tarnwick::failure_line(failed) +
                                        "\nModel: " + channel_model_debug_summary(selector, model));
  }
  // A force cancel forgot the chat's session while the turn ran: storing it again would undo that reset.
  if (active_channel_sessions_.owns(key, turn)) {
    try {
      co_await store_channel_session(key, agent->id().to_string(), channel_id, cwd,
                                     channel_model_session_name(model),
                                     channel_model_provider_override(model));
    } catch (...) {
      failed = std::current_exception();
    }
  }
  active_channel_sessions_.clear(key, turn);
  if (failed) std::rethrow_exception(failed);
  const auto& text = state->progress.reply_text();
  co_return channel_reply_message(channel_id, account_id, message,
                                  blank(text) ? std::string(kNoTextReply) : text);
}

platform::Task<void> ChatHttp::handle_list_pairings(ResponseWriter& writer) {
  boost::json::array requests;
  for (const auto& approval : gateway_.security().approvals())
    if (approval.action_kind == security::kPairAction && approval.status == "pending")
      requests.push_back(approval.to_json());
  boost::json::array pairings;
  for (const auto& pairing : gateway_.security().pairings()) pairings.push_back(pairing.to_json());
  boost::json::object body;
  body.emplace("requests", std::move(requests));
  body.emplace("pairings", std::move(pairings));
  co_await write_json_ok(writer, body);
}

platform::Task<void> ChatHttp::handle_approve_pairing(Request& request, ResponseWriter& writer) {
  const auto value = co_await gateway_.read_json_request_body(request);
  const auto* token = value.is_object() ? value.get_object().if_contains("token") : nullptr;
  if (token == nullptr || !token->is_string())
    throw http_error(400, "BadRequest", "invalid_params", "Pairing approval body must include token");
  auto approved = co_await gateway_.security().approve_pairing_request(
      std::string(token->get_string()), security::record_time(gateway_.now_ms()));
  if (!approved)
    throw http_error(404, "NotFound", "pairing_request_not_found",
                     "No pending pairing request for that token");
  boost::json::object answer;
  answer.emplace("status", "approved");
  answer.emplace("pairing", approved->to_json());
  co_await write_json_ok(writer, answer);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
