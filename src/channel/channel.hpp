#pragma once
// The contract between the gateway and its chat channels: `Channel` is what the gateway asks of any channel,
// `ChannelExtension` a channel the gateway hosts (its own webhook path, registration hooks, and every
// Channel operation, so an extension is usable wherever a Channel is), `MessageHandler` what a channel calls
// to hand inbound traffic to the gateway. Everything runs on the one event loop; coroutine operations take
// their arguments by value, so a caller need not keep them alive.

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/error.hpp"
#include "channel/message.hpp"
#include "channel/records.hpp"
#include "platform/loop/async.hpp"

namespace channel {

struct ExtensionRequest;
struct ExtensionResponse;
struct ExtensionContext;
struct WebSocketConnection;

class Channel {
 public:
  virtual ~Channel() = default;

  virtual std::string id() const = 0;
  virtual ChannelMeta meta() const = 0;
  virtual ChannelCapabilities capabilities() const = 0;
  // Replaces the channel's configuration.
  virtual void configure(ChannelConfig config) = 0;
  // Starts one account with the configuration given (one entry of `accounts`, read by the channel itself).
  // The started account is the one whose inbound traffic the channel takes in from then on.
  virtual platform::Task<Result<void>> start(std::string account_id, boost::json::value config) = 0;
  // Why the channel could not read one account's settings (one entry of `accounts`), naming the member that
  // is missing or wrong; none when it reads them. By default every value is read.
  virtual std::optional<std::string> account_config_problem(const boost::json::value& config) const {
    (void)config;
    return std::nullopt;
  }
  virtual platform::Task<Result<void>> stop(std::string account_id) = 0;
  // Sends the message's text to `recipient` from the account (or the channel's default account). A message
  // of type "progress" is an interim status the channel shows its own way or absorbs ("updated").
  virtual platform::Task<Result<SendResult>> send(std::string recipient, Message message,
                                                  std::optional<std::string> account_id) = 0;
  virtual platform::Task<void> handle_event(ChannelEvent event) = 0;
  virtual bool is_running(const std::string& account_id) const = 0;
};

class ChannelExtension : public Channel {
 public:
  virtual std::string webhook_path() const = 0;
  virtual platform::Task<ExtensionResponse> handle_webhook(ExtensionRequest request) = 0;
  // Whether the request is refused from its method, path, query and header alone (the body is still
  // unread and empty in `request`), with the answer in `refusal`; false to read the body and call
  // handle_webhook. Must refuse only what handle_webhook would refuse. By default nothing is refused.
  virtual bool refuse_before_body(const ExtensionRequest& request, ExtensionResponse& refusal) const;
  virtual bool supports_websocket() const = 0;
  virtual void handle_websocket(WebSocketConnection connection) = 0;
  virtual std::vector<std::string> allowed_methods() const = 0;
  virtual ChannelDockConfig dock_config() const = 0;
  virtual void on_register(ExtensionContext context) = 0;
  virtual void on_unregister() = 0;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The gateway's reply to an inbound message of that channel account; the channel sends it with its own
  // `send` to the reply's chat_id.
  virtual platform::Task<Message> handle_message(std::string channel_id, std::string account_id,
                                                 Message message) = 0;
  virtual platform::Task<void> handle_event(std::string channel_id, std::string account_id,
                                            ChannelEvent event) = 0;
};

}  // namespace channel
