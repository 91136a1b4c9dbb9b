#pragma once
// What channel tests share: a recording message handler, logger functions that keep their lines, and a
// webhook route over the HTTP toolkit's server that turns a request into a channel::ExtensionRequest and
// answers the extension's response, as the gateway's webhook route does.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/channel.hpp"
#include "channel/extension.hpp"
#include "internal/httpx/server.hpp"
#include "platform/http/query.hpp"
#include "platform/loop/async.hpp"

// The route's lambda coroutine captures only what the server-owned handler keeps alive, and its reference
// parameters are the request and writer the server keeps until the handler ends (see docs/conventions.md,
// "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
namespace testsupport {

// Records every message and event; answers each message with "echo: <text>" after an optional delay, or
// raises when `fail_with` is set.
class RecordingHandler : public channel::MessageHandler {
 public:
  struct Call {
    std::string channel_id, account_id;
    channel::Message message;
  };
  std::vector<Call> messages;
  std::vector<channel::ChannelEvent> events;
  std::int64_t delay_ms = 0;
  std::string fail_with;
  platform::CondVar changed;
  std::size_t replies_done = 0;

  platform::Task<channel::Message> handle_message(std::string channel_id, std::string account_id,
                                                  channel::Message message) override {
    messages.push_back({channel_id, account_id, message});
    changed.notify_all();
    if (delay_ms > 0) co_await platform::sleep_ms(delay_ms);
    if (!fail_with.empty()) throw platform::Failure(fail_with);
    ++replies_done;
    changed.notify_all();
    co_return message.reply("reply-" + message.id, account_id, "echo: " + message.text, 0);
  }
  platform::Task<void> handle_event(std::string, std::string, channel::ChannelEvent event) override {
    events.push_back(std::move(event));
    co_return;
  }
  // Waits until `count` messages have arrived.
  platform::Task<void> wait_for(std::size_t count) {
    while (messages.size() < count) co_await changed.wait();
  }
};

// Logger functions whose lines land in `lines` as "<level>: <text>".
struct RecordingLogger {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  channel::LoggerFuncs funcs() const {
    auto l = lines;
    return channel::LoggerFuncs{[l](const std::string& t) { l->push_back("info: " + t); },
                                [l](const std::string& t) { l->push_back("warn: " + t); },
                                [l](const std::string& t) { l->push_back("error: " + t); },
                                [l](const std::string& t) { l->push_back("debug: " + t); }};
  }
};

// An HTTP handler that hands every request to `registry.handle_webhook` under its path and writes the
// answer (500 with the failure's text when the registry raises).
inline internal::httpx::Handler webhook_route(const std::shared_ptr<channel::ExtensionRegistry>& registry) {
  return [registry](internal::httpx::Request& request,
                    internal::httpx::ResponseWriter& w) -> platform::Task<void> {
    auto target = platform::split_target(request.path);
    channel::ExtensionRequest ext;
    ext.method = std::string(internal::httpx::to_string(request.method));
    ext.path = target ? target->path : std::string(request.path);
    for (const auto& [name, value] : request.headers) ext.headers.emplace_back(name, value);
    ext.body = co_await request.body.read_all();
    if (target) ext.query = target->query;
    channel::ExtensionResponse answer;
    try {
      std::string path = ext.path;
      answer = co_await registry->handle_webhook(std::move(path), std::move(ext));
    } catch (const std::exception& e) {
      answer = channel::ExtensionResponse::internal_error(platform::error_text(e));
    }
    for (const auto& [name, value] : answer.headers) w.header.set(name, value);
    w.write_header(answer.status);
    co_await w.write(answer.body);
  };
}

}  // namespace testsupport
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
