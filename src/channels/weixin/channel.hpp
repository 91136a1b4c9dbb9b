#pragma once
// The Weixin Official Account channel: signed XML callbacks on /webhook/weixin, answered through the
// custom-service send API. A verified, new text message is answered "success" at once and handled in a
// task of the channel's own (the platform redelivers a callback it does not get answered within seconds,
// and an agent turn takes longer); that task hands the message to the gateway's handler and sends the reply,
// logging a failure through the registration context's logger.

#include <boost/json/value.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/extension.hpp"
#include "channels/weixin/account.hpp"
#include "channels/weixin/client.hpp"
#include "platform/async.hpp"

namespace channels::weixin {

inline constexpr std::size_t kRecentMessageIds = 128;

class WeixinChannel : public channel::ChannelExtension, public std::enable_shared_from_this<WeixinChannel> {
 public:
  struct State {
    channel::ChannelConfig config = channel::default_config();
    std::vector<std::pair<std::string, WeixinAccountConfig>> accounts;
    std::vector<std::pair<std::string, WeixinClient>> clients;
    std::vector<std::pair<std::string, bool>> running;
    std::deque<std::string> recent_message_ids;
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
  const State& state() const { return *state_; }

  // channel::ChannelExtension
  std::string webhook_path() const override { return "/webhook/weixin"; }
  platform::Task<channel::ExtensionResponse> handle_webhook(channel::ExtensionRequest request) override;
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
  platform::Task<channel::Result<void>> stop(std::string account_id) override;
  platform::Task<channel::Result<channel::SendResult>> send(std::string recipient, channel::Message message,
                                                            std::optional<std::string> account_id) override;
  platform::Task<void> handle_event(channel::ChannelEvent) override { co_return; }
  bool is_running(const std::string& account_id) const override;

 private:
  WeixinChannel();
  const WeixinAccountConfig* account(const std::string& id) const;
  channel::ExtensionResponse verify(const channel::ExtensionRequest& request) const;
  channel::ExtensionResponse receive(const channel::ExtensionRequest& request);
  void log_error(const std::string& text) const;
  static platform::Task<void> answer(std::shared_ptr<WeixinChannel> self, std::string account_id,
                                     channel::Message message);

  std::shared_ptr<State> state_;
  platform::TaskGroup tasks_;  // the answering tasks; cancelled with the channel
};

}  // namespace channels::weixin
