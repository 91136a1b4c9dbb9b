#pragma once
// The state of the Feishu/Lark channel extension: one shared, mutable record per channel that webhook
// intake, the long connection, queue workers and monitor sockets all read and change on the one event loop.
// Maps keep their entries in insertion order.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel/extension.hpp"
#include "channels/feishu/account.hpp"
#include "channels/feishu/client.hpp"
#include "trelmont/clock/clock.hpp"

namespace channels::intake {
class IntakeLog;
struct IntakeEntry;
}  // namespace channels::intake

namespace channels::feishu {

// An insertion-ordered map from text keys.
template <class V>
class OrderedMap {
 public:
  V* find(const std::string& key) {
    for (auto& [k, v] : items_)
      if (k == key) return &v;
    return nullptr;
  }
  const V* find(const std::string& key) const { return const_cast<OrderedMap*>(this)->find(key); }
  V& put(const std::string& key, V value) {
    if (V* at = find(key)) return *at = std::move(value);
    return items_.emplace_back(key, std::move(value)).second;
  }
  bool erase(const std::string& key) {
    return std::erase_if(items_, [&](const auto& e) { return e.first == key; }) > 0;
  }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, V>> items_;
};

struct QueuedFeishuMessage {
  std::string account_id;
  channel::Message message;
  // Its entry in the account's intake log, when the channel has a home.
  std::optional<std::string> entry;
};

struct FeishuWebSocketChunkState {
  std::map<std::int64_t, std::string> parts;  // chunk index -> payload bytes
  std::int64_t started_ms = 0;                // when the first chunk arrived
};

// Bounds on incomplete chunked events: per account, and the age after which one is dropped.
inline constexpr std::size_t kMaxChunkStatesPerAccount = 64;
inline constexpr std::int64_t kChunkStateMaxAgeMs = 5LL * 60 * 1000;
inline constexpr std::int64_t kFeishuReconnectDelayMs = 2000;
// The long connection's heartbeat: the client pings at the interval the platform's ClientConfig gives
// (PingInterval, seconds; this when it gives none), and a link that sent no frame back for this many
// intervals is taken as dead (a half-open link reads nothing forever) and dialled again.
inline constexpr std::int64_t kFeishuDefaultPingIntervalMs = 120000;
inline constexpr std::int64_t kFeishuSilentIntervals = 3;

// One long connection's heartbeat: its ping interval, the service id its pings carry (the endpoint URL's
// service_id) and when the last frame came in (steady clock, milliseconds).
struct FeishuHeartbeat {
  std::int64_t interval_ms = kFeishuDefaultPingIntervalMs;
  std::int32_t service_id = 0;
  std::int64_t last_frame_ms = 0;
};

struct FeishuChannelState {
  channel::ChannelConfig config = channel::default_config();
  OrderedMap<FeishuAccountConfig> accounts;
  OrderedMap<FeishuClient> clients;
  OrderedMap<bool> running;
  OrderedMap<std::string> user_name_cache;
  OrderedMap<channel::WebSocketConnection> monitor_connections;
  std::optional<channel::ExtensionContext> extension_context;
  std::deque<std::string> recent_event_ids;    // at most 256
  std::deque<std::string> recent_message_ids;  // at most 256
  OrderedMap<std::vector<QueuedFeishuMessage>> message_queues;
  OrderedMap<bool> processing_queues;
  OrderedMap<bool> cancelled_queues;
  OrderedMap<FeishuReactionIndicatorState> reaction_indicators;
  OrderedMap<FeishuWebSocketChunkState> websocket_chunks;  // keys begin with "<account id>:"
  // The heartbeat of each account's current long connection.
  OrderedMap<std::shared_ptr<FeishuHeartbeat>> heartbeats;
  std::shared_ptr<channel::MessageHandler> message_handler;
  // The conversation workers: a webhook delivery that finds its conversation idle starts one here and is
  // answered at once, so the platform never redelivers during a long turn.
  std::shared_ptr<platform::TaskGroup> workers = std::make_shared<platform::TaskGroup>();
  // The clock of the staleness check (tests replace it; it must outlive the channel).
  const trelmont::clock::Clock* clock = &trelmont::clock::epoch;
  // The token a monitor socket must present before its pushed events are accepted; none: never accepted.
  std::optional<std::string> monitor_access_token;
  std::vector<std::string> authenticated_monitors;
  // With a home (the registration context's): a message event is in its account's intake log on disk before
  // it is acknowledged, and marked settled once its reply was dealt with, so a gateway that dies in a turn
  // leaves it for the next one (channels/intake/log.hpp). The intake directory and each account's log.
  std::string intake_dir;
  OrderedMap<std::shared_ptr<intake::IntakeLog>> intake_logs;
};

inline constexpr std::size_t kRecentIds = 256;
inline constexpr std::int64_t kStaleMessageMs = 900000;

// Where an event came from: webhook events must carry the account's verify token; events on the long
// connection were authenticated by the connection the app's credentials opened.
enum class EventSource { Webhook, Connection };

// "<account>:<chat>:<reply_to_id>:<thread_id>" (absent parts empty).
std::string feishu_stream_key(const std::string& account_id, const channel::Message& message);
// The reply_to_id when it is not blank.
std::optional<std::string> feishu_typing_message_id(const channel::Message& message);
std::string feishu_progress_emoji_type(std::string_view stage);
// "<account>:<chat>" or "<account>:<chat>:thread:<thread>" for a thread id that is not blank.
std::string feishu_queue_key(const std::string& account_id, const std::string& chat_id,
                             const std::optional<std::string>& thread_id);
std::string feishu_user_cache_key(const std::string& account_id, const std::string& sender_id);
std::vector<std::string> collect_forward_sender_ids(const std::vector<FeishuMessageLookupItem>& items);
using NameMap = std::vector<std::pair<std::string, std::string>>;
std::string format_merge_forward_items(const std::string& root_id,
                                       const std::vector<FeishuMessageLookupItem>& items,
                                       const NameMap& names);
std::string resolve_merge_forward_sender_name(const FeishuMessageLookupItem& item, const NameMap& names);
std::string indent_text(std::string_view text, std::string_view prefix);
bool is_expired_message(std::int64_t create_time_ms, std::int64_t now_ms);
// The string at `header.<key>` of an event envelope, if there is one.
std::optional<std::string> header_string(const boost::json::value& envelope, std::string_view key);
std::vector<channel::Attachment> parse_feishu_attachments(std::string_view content,
                                                          std::string_view msg_type);
std::vector<channel::Attachment> build_feishu_attachments(const boost::json::value& content,
                                                          std::string_view msg_type);

struct FeishuReactionTarget {
  std::string chat_id;
  std::optional<std::string> chat_type, thread_id, content, content_type, sender_id, sender_type;
};
bool is_own_reaction_target(const FeishuReactionTarget& target, const std::string& app_id);

struct FeishuWebSocketFrame;
std::string platform_chunk_key(const std::string& account_id, const std::string& message_id);
FeishuWebSocketFrame ack_event_frame(const FeishuWebSocketFrame& frame,
                                     const channel::ExtensionResponse& response);
std::string ack_response_payload(const channel::ExtensionResponse& response);
std::string feishu_runtime_client_id(const std::string& account_id);
boost::json::value websocket_endpoint_request_payload(const std::string& app_id,
                                                      const std::string& app_secret);
std::optional<std::string> parse_feishu_websocket_endpoint_data(const boost::json::value& data);
// The ping interval of a ClientConfig object (the endpoint's data.ClientConfig, or a pong's payload): its
// PingInterval, a whole number of seconds from 1 to a day, in milliseconds; none otherwise.
std::optional<std::int64_t> parse_feishu_ping_interval_ms(const boost::json::value& client_config);
// The endpoint URL's service_id query parameter as a number; 0 when it has none.
std::int32_t feishu_service_id(std::string_view url);
// The client's ping: a control frame (method 0) of type "ping" for the service.
FeishuWebSocketFrame feishu_ping_frame(std::int32_t service_id);

struct FeishuEndpoint {
  std::string url;
  std::optional<std::int64_t> ping_interval_ms;  // from data.ClientConfig
};
// The dial request; its metadata carries no secret (app secret, verify token, encryption key).
channel::WebSocketDialRequest feishu_websocket_dial_request(const std::string& account_id,
                                                            const std::string& url,
                                                            const FeishuAccountConfig& config);
// POST <base>/callback/ws/endpoint with the app credentials; the endpoint (URL and ping interval) or a
// ChannelError whose text never holds the URL.
platform::Task<channel::Result<FeishuEndpoint>> resolve_websocket_endpoint(std::string app_id,
                                                                           std::string app_secret,
                                                                           std::string domain);

// A handle to one shared state record: copies see the same state.
class FeishuChannel {
 public:
  FeishuChannel();
  // A handle on an existing state (what a weak reference to the state gives back).
  explicit FeishuChannel(std::shared_ptr<FeishuChannelState> state) : state_(std::move(state)) {}

  void set_message_handler(std::shared_ptr<channel::MessageHandler> handler) {
    state_->message_handler = std::move(handler);
  }
  // Through the registration context's logger; dropped without a context or a logger.
  void log_info(const std::string& message) const;
  void log_warn(const std::string& message) const;

  FeishuChannelState& state() const { return *state_; }
  const std::shared_ptr<FeishuChannelState>& shared_state() const { return state_; }

  // ---- accounts, tokens and de-duplication ----
  std::optional<std::string> resolve_account_id() const;
  std::optional<std::string> resolve_account_id_for_event(const std::optional<std::string>& app_id) const;
  bool verify_request_token(const std::string& account_id, const boost::json::value& body) const;
  bool is_duplicate_event(const std::optional<std::string>& event_id) const;
  void remember_event_id(const std::string& event_id) const;
  bool is_duplicate_message_id(const std::string& message_id) const;
  void remember_message_id(const std::string& message_id) const;
  // Forgets an id remembered for an event that could not be taken in, so that its next delivery is new.
  void forget_event_id(const std::string& event_id) const;
  void forget_message_id(const std::string& message_id) const;

  // ---- outbound ----
  platform::Task<channel::Result<channel::SendResult>> send(std::string to, channel::Message message,
                                                            std::optional<std::string> account_id) const;

  // ---- per-chat queue ----
  void enqueue_message(const std::string& key, QueuedFeishuMessage message) const;
  std::optional<QueuedFeishuMessage> dequeue_message(const std::string& key) const;
  void clear_queue(const std::string& key) const;
  bool is_processing_queue(const std::string& key) const;
  void set_processing_queue(const std::string& key, bool value) const;
  void finish_processing_queue(const std::string& key) const;
  void request_queue_cancel(const std::string& key) const;
  bool is_queue_cancelled(const std::string& key) const;
  void clear_queue_cancel(const std::string& key) const;
  platform::Task<channel::ExtensionResponse> process_queued_messages(
      std::string key, std::shared_ptr<channel::MessageHandler> handler) const;

  // ---- merged forwards ----
  platform::Task<std::string> parse_merge_forward_content(std::string account_id,
                                                          std::string message_id) const;
  platform::Task<NameMap> resolve_forward_sender_names(FeishuClient client, std::string account_id,
                                                       std::vector<FeishuMessageLookupItem> items) const;
  std::optional<std::string> cached_user_name(const std::string& account_id,
                                              const std::string& sender_id) const;
  void cache_user_name(const std::string& account_id, const std::string& sender_id, std::string name) const;

  // ---- events ----
  platform::Task<channel::ExtensionResponse> handle_webhook(channel::ExtensionRequest request) const;
  platform::Task<channel::ExtensionResponse> dispatch_feishu_event_frame(boost::json::value envelope) const;
  channel::ExtensionResponse handle_url_verification(const boost::json::value& body) const;
  platform::Task<channel::ExtensionResponse> handle_feishu_message(boost::json::value envelope,
                                                                   EventSource source) const;
  platform::Task<channel::ExtensionResponse> handle_reaction_event(boost::json::value envelope,
                                                                   EventSource source) const;
  platform::Task<channel::ExtensionResponse> handle_card_action_event(boost::json::value envelope,
                                                                      EventSource source) const;
  platform::Task<channel::ExtensionResponse> handle_bot_membership_event(boost::json::value envelope,
                                                                         std::string kind,
                                                                         EventSource source) const;
  platform::Task<std::optional<std::string>> parse_event_message_content(std::string content,
                                                                         std::string msg_type,
                                                                         std::string account_id,
                                                                         std::string message_id) const;
  std::string reaction_notifications_mode(const std::string& account_id) const;
  std::string feishu_app_id(const std::string& account_id) const;
  platform::Task<channel::Result<std::optional<FeishuReactionTarget>>> lookup_reaction_message(
      std::string account_id, std::string message_id) const;

  // ---- long connection ----
  platform::Task<void> handle_platform_websocket_frame(std::string account_id,
                                                       channel::WebSocketConnection connection,
                                                       std::string bytes) const;
  std::optional<boost::json::value> merge_platform_event_chunks(const std::string& account_id,
                                                                const FeishuWebSocketFrame& frame) const;
  void ensure_websocket_runtime_client(const std::string& account_id,
                                       const FeishuAccountConfig& config) const;
  void stop_websocket_runtime_client(const std::string& account_id) const;
  void bind_platform_websocket(const std::string& account_id,
                               const channel::WebSocketConnection& connection) const;

  // ---- monitor sockets ----
  bool supports_websocket() const;
  void handle_websocket(const channel::WebSocketConnection& connection) const;
  std::vector<std::string> websocket_monitor_accounts() const;
  boost::json::value websocket_account_status_json(const std::string& account_id) const;
  platform::Task<void> handle_monitor_frame(std::string connection_id, std::string bytes) const;
  platform::Task<void> handle_monitor_event_frame(std::string connection_id, boost::json::value event) const;
  void send_monitor_frame(const std::string& connection_id, const boost::json::value& frame) const;
  void send_monitor_error(const std::string& connection_id, const std::string& code,
                          const std::string& message, int status) const;
  void broadcast_monitor_status() const;
  void remove_monitor_connection(const std::string& connection_id) const;

  // ---- lifecycle ----
  channel::ChannelMeta meta() const;
  channel::ChannelCapabilities capabilities() const;
  void configure(channel::ChannelConfig config) const;
  platform::Task<channel::Result<void>> start(std::string account_id, boost::json::value config) const;
  platform::Task<channel::Result<void>> stop(std::string account_id) const;
  bool is_running(const std::string& account_id) const;
  void on_register(channel::ExtensionContext context) const;
  void on_unregister() const;
  // Calls `fn` with this channel as a channel::ChannelExtension and returns its result.
  template <class F>
  auto with_extension(F&& fn) const {
    return fn(as_extension());
  }
  std::shared_ptr<channel::ChannelExtension> as_extension() const;

  // Waits until every conversation worker started so far has ended (tests, shutdown).
  platform::Task<void> wait_for_workers() const;

 private:
  platform::Task<void> ensure_progress_reaction(FeishuClient client, std::string account_id, std::string key,
                                                channel::Message message) const;
  platform::Task<void> clear_progress_reaction(FeishuClient client, std::string account_id,
                                               std::string key) const;
  platform::Task<void> send_cancel_acknowledgement(std::string account_id, std::string chat_id,
                                                   std::string message_id,
                                                   std::optional<std::string> thread_id, bool force) const;
  // Account and verify token of an event; the refusal to answer, or the account id.
  std::variant<std::string, channel::ExtensionResponse> authenticate(const boost::json::value& envelope,
                                                                     EventSource source,
                                                                     std::string_view no_account_text) const;
  // The checks every event handler makes first: the envelope carries an event, its account passes
  // `authenticate`, and its event id was not seen before. The answer to give instead (`duplicate_answer`
  // for a repeated event), or the account id.
  std::variant<std::string, channel::ExtensionResponse> admit_event(
      const boost::json::value& envelope, EventSource source, std::string_view no_account_text,
      channel::ExtensionResponse duplicate_answer = channel::ExtensionResponse::ok()) const;
  void drop_account_chunks(const std::string& account_id) const;
  // The answer to a message event that could not be taken in (logged).
  channel::ExtensionResponse intake_failure(std::exception_ptr failure) const;
  static platform::Task<void> run_worker(FeishuChannel self, std::string key,
                                         std::shared_ptr<channel::MessageHandler> handler);
  // Queues the message for its conversation and starts the conversation's worker unless it runs.
  void queue_message(const std::string& account_id, channel::Message message,
                     std::optional<std::string> entry,
                     std::shared_ptr<channel::MessageHandler> handler) const;
  std::shared_ptr<intake::IntakeLog> intake_log(const std::string& account_id) const;
  void queue_taken_over(const std::string& account_id, std::vector<intake::IntakeEntry> orphans,
                        const std::shared_ptr<channel::MessageHandler>& handler) const;
  // Appends the message to its account's intake log and queues it, after what gateways that ended left
  // there.
  static platform::Task<void> take_in(FeishuChannel self, std::string account_id, channel::Message message,
                                      std::shared_ptr<channel::MessageHandler> handler);
  static platform::Task<void> take_over(FeishuChannel self, std::string account_id,
                                        std::shared_ptr<channel::MessageHandler> handler);
  static platform::Task<void> take_over_logged(FeishuChannel self, std::string account_id,
                                               std::shared_ptr<channel::MessageHandler> handler);
  // Marks the messages settled in their intake logs, in the background: dropped from their queue (a stop
  // request, a new configuration), they are not to be answered by the next gateway either.
  void settle_dropped(std::vector<QueuedFeishuMessage> dropped) const;
  // Hands one queued message to the handler and sends its reply: the outcome, a failure as an answer.
  platform::Task<channel::ExtensionResponse> answer_queued(
      std::string account_id, channel::Message message,
      std::shared_ptr<channel::MessageHandler> handler) const;
  static platform::Task<void> settle(FeishuChannel self, std::string account_id, std::string entry);

  std::shared_ptr<FeishuChannelState> state_;
};

}  // namespace channels::feishu
