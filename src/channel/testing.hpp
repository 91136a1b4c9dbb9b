#pragma once
// For tests: a channel that does nothing but be present. A test's fake derives from it and overrides only
// the operations its test watches (send, start, a webhook, ...).

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>

#include "channel/channel.hpp"
#include "platform/loop/async.hpp"

namespace channel::testing {

// A Channel (or ChannelExtension, as `Base`) under a fixed id: its meta names it by that id, it has no
// capabilities, ignores configuration and events, starts and stops every account, and is never running.
// A send is taken and answered with an empty result.
template <class Base = Channel>
class QuietChannel : public Base {
 public:
  explicit QuietChannel(std::string id) : id_(std::move(id)) {}

  std::string id() const override { return id_; }
  ChannelMeta meta() const override { return ChannelMeta{id_, id_, id_, "", {}, "", {}, {}}; }
  ChannelCapabilities capabilities() const override { return {}; }
  void configure(ChannelConfig) override {}
  platform::Task<Result<void>> start(std::string, boost::json::value) override { co_return Result<void>(); }
  platform::Task<Result<void>> stop(std::string) override { co_return Result<void>(); }
  platform::Task<Result<SendResult>> send(std::string, Message, std::optional<std::string>) override {
    co_return SendResult{};
  }
  platform::Task<void> handle_event(ChannelEvent) override { co_return; }
  bool is_running(const std::string&) const override { return false; }

 private:
  std::string id_;
};

}  // namespace channel::testing
