#pragma once
// The Weixin Official Account channel: signed XML callbacks on /webhook/weixin, answered through the
// custom-service send API. A verified, new text message is answered "success" at once and queued for its
// chat (the platform redelivers a callback it does not get answered within seconds, and an agent turn takes
// longer); each chat's queue is drained by one task of the channel's own, in arrival order, while chats run
// in parallel. That task hands each message to the gateway's handler and sends the reply, logging a failure
// through the registration context's logger.
//
// With a home (the registration context's), a message is in its account's intake log on disk before it is
// answered "success", and marked settled once its reply was dealt with: a gateway that dies in a turn leaves
// it for the next one on the home, which answers every message the log holds that no reply settled, in the
// order they came (channels/intake/log.hpp). A message that cannot be stored is not answered "success" but
// with the failure (507 for a full disk), so the platform delivers it again.
//
// The platform's signature covers only the token, the timestamp and the nonce, so a captured callback could
// be sent again with any body. A callback is therefore also refused when its timestamp is more than five
// minutes from now, and each signed (token, timestamp, nonce) of that window is remembered with a digest of
// the body it carried, whichever account the request names: the platform's own retry of that callback is
// answered as the duplicate it is, the same signature with another body is refused. With a home that memory
// is kept in the home too, so a restart does not forget it (channels/weixin/replay.hpp).

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/extension.hpp"
#include "channels/weixin/account.hpp"
#include "channels/weixin/client.hpp"
#include "channels/weixin/replay.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"

namespace channels::intake {
class IntakeLog;
struct IntakeEntry;
}  // namespace channels::intake

namespace channels::weixin {

inline constexpr std::size_t kRecentMessageIds = 128;
// How far a callback's timestamp may be from now, in seconds.
inline constexpr std::int64_t kCallbackWindowSeconds = 300;

inline constexpr std::string_view kStaleCallbackText =
    "Weixin callback timestamp outside the accepted window";
inline constexpr std::string_view kReusedSignatureText =
    "Weixin callback signature already used for another message";

class WeixinChannel : public channel::ChannelExtension, public std::enable_shared_from_this<WeixinChannel> {
 public:
  struct State {
    channel::ChannelConfig config = channel::default_config();
    std::vector<std::pair<std::string, WeixinAccountConfig>> accounts;
    // Shared with the sends under way, so a send neither copies the account's settings nor loses its client
    // when the account is stopped or started again meanwhile.
    std::vector<std::pair<std::string, std::shared_ptr<const WeixinClient>>> clients;
    std::vector<std::pair<std::string, bool>> running;
    std::deque<std::string> recent_message_ids;
    // Signed callbacks of the window, without a home.
    SignedCallbackMemory signed_callbacks;
    // The clock of the callback window (tests replace it; it must outlive the channel).
    const trelmont::clock::Clock* clock = &trelmont::clock::epoch;
    // Messages waiting for their chat's answering task, by "<account id>:<chat id>", each with its entry in
    // the intake log when there is one; a key is present while that task runs.
    struct Queued {
      channel::Message message;
      std::optional<std::string> entry;
    };
    std::map<std::string, std::deque<Queued>> chat_queues;
    // With a home: the intake directory, the signed callbacks' file and each account's intake log.
    std::string intake_dir;
    std::shared_ptr<SignedCallbackStore> callbacks_store;
    std::map<std::string, std::shared_ptr<intake::IntakeLog>> intake_logs;
    std::shared_ptr<channel::MessageHandler> message_handler;
    std::optional<channel::LoggerFuncs> logger;
  };

  static std::shared_ptr<WeixinChannel> create();
  ~WeixinChannel() override;

  void set_message_handler(std::shared_ptr<channel::MessageHandler> handler);
  // Calls `fn` with this channel as an extension and returns its result (the gateway's registration).
  template <class F>
  auto with_extension(F&& fn) {
    return fn(std::static_pointer_cast<channel::ChannelExtension>(shared_from_this()));
  }

  std::optional<std::string> default_account_id() const;
  std::optional<std::string> resolve_account_from_query(const channel::ExtensionRequest& request) const;
  std::optional<std::string> resolve_account_for_xml(const channel::ExtensionRequest& request,
                                                     std::string_view xml) const;
  // Whether the id was seen; remembers it when not (at most the last 128 ids).
  bool is_duplicate_message_id(const std::string& id);
  // Whether `timestamp` (decimal seconds) lies within the window around now.
  bool is_fresh_timestamp(std::string_view timestamp) const;
  // Says what a signed callback's (token, timestamp, nonce) was seen with before; remembers it with its body
  // when it is new and `taken_in` (a callback that is refused is not remembered, so its retry is refused
  // too).
  SignedCallback remember_signed_callback(const std::string& token, const std::string& timestamp,
                                          const std::string& nonce, std::string_view body,
                                          bool taken_in = true);
  void set_clock(const trelmont::clock::Clock& clock);
  const State& state() const { return *state_; }

  // channel::ChannelExtension
  std::string webhook_path() const override { return "/webhook/weixin"; }
  platform::Task<channel::ExtensionResponse> handle_webhook(channel::ExtensionRequest request) override;
  // Before the body: the query's signature must hold under the token of an account the callback may be
  // for (the one its account_id names, else any), and its timestamp must be fresh.
  bool refuse_before_body(const channel::ExtensionRequest& request,
                          channel::ExtensionResponse& refusal) const override;
  bool supports_websocket() const override { return false; }
  void handle_websocket(channel::WebSocketConnection) override {}
  std::vector<std::string> allowed_methods() const override { return {"GET", "POST"}; }
  channel::ChannelDockConfig dock_config() const override;
  void on_register(channel::ExtensionContext context) override;
  void on_unregister() override {}

  // channel::Channel
  std::string id() const override { return "weixin"; }
  channel::ChannelMeta meta() const override;
  channel::ChannelCapabilities capabilities() const override;
  void configure(channel::ChannelConfig config) override;
  platform::Task<channel::Result<void>> start(std::string account_id, boost::json::value config) override;
  std::optional<std::string> account_config_problem(const boost::json::value& config) const override {
    return weixin_config_problem(config);
  }
  platform::Task<channel::Result<void>> stop(std::string account_id) override;
  platform::Task<channel::Result<channel::SendResult>> send(std::string recipient, channel::Message message,
                                                            std::optional<std::string> account_id) override;
  platform::Task<void> handle_event(channel::ChannelEvent) override { co_return; }
  bool is_running(const std::string& account_id) const override;

 private:
  WeixinChannel();
  const WeixinAccountConfig* account(const std::string& id) const;
  channel::ExtensionResponse verify(const channel::ExtensionRequest& request) const;
  std::optional<channel::ExtensionResponse> refusal_before_body(
      const channel::ExtensionRequest& request) const;
  platform::Task<channel::ExtensionResponse> receive(channel::ExtensionRequest request);
  // The answer to a callback whose message could not be taken in (logged).
  channel::ExtensionResponse intake_failure(std::exception_ptr failure) const;
  void log_error(const std::string& text) const;
  void log_info(const std::string& text) const;
  void forget_message_id(const std::string& id);
  std::shared_ptr<intake::IntakeLog> intake_log(const std::string& account_id);
  // Appends the message to its account's intake log and queues it, after what gateways that ended left
  // there.
  static platform::Task<void> take_in(std::shared_ptr<WeixinChannel> self, std::string account_id,
                                      channel::Message message);
  void queue_taken_over(const std::string& account_id, std::vector<intake::IntakeEntry> orphans);
  static platform::Task<void> take_over(std::shared_ptr<WeixinChannel> self, std::string account_id);
  static platform::Task<void> take_over_logged(std::shared_ptr<WeixinChannel> self, std::string account_id);
  // Queues the message for its chat and starts the chat's answering task unless it runs.
  void enqueue(const std::string& account_id, channel::Message message, std::optional<std::string> entry);
  static platform::Task<void> drain_chat(std::shared_ptr<WeixinChannel> self, std::string key,
                                         std::string account_id);
  static platform::Task<void> answer(std::shared_ptr<WeixinChannel> self, std::string account_id,
                                     channel::Message message);

  std::shared_ptr<State> state_;
  platform::TaskGroup tasks_;  // the answering tasks; cancelled with the channel
};

}  // namespace channels::weixin
