#pragma once
// What the Feishu and Weixin tests share: the names of the loopback fakes and the task type, JSON from a
// literal, and the extension context the gateway registers a channel with.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "channel/extension.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/fake_http.hpp"

namespace channels::harness {

using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

inline boost::json::value parse(std::string_view text) { return platform::json::parse(text); }

// A registration context that logs to `logger`, with no gateway message handler, home or working
// directory; the gateway URL, WebSocket connector and runtime only where a test gives them.
inline channel::ExtensionContext context(
    channel::LoggerFuncs logger, std::optional<channel::WebSocketClientRuntime> runtime = std::nullopt,
    std::optional<channel::WebSocketClientConnector> connector = std::nullopt, std::string base_url = "") {
  return channel::ExtensionContext{.base_url = std::move(base_url),
                                   .message_handler = nullptr,
                                   .home = "",
                                   .cwd = "",
                                   .logger = std::move(logger),
                                   .connector = std::move(connector),
                                   .runtime = std::move(runtime)};
}

}  // namespace channels::harness
