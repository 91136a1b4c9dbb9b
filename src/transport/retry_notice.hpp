#pragma once
// The notice a model call gives before it waits to try a failed attempt again, so a front end can say why
// nothing has come yet.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/loop/async.hpp"

namespace transport {

// What a call says before it waits to try a failed attempt again: the server that failed, how, and when the
// next attempt starts. `text` is the one line a person is shown, for example "the model server
// 127.0.0.1:34014 refused the connection; trying again in 1 s (2 of 6)".
struct RetryNotice {
  std::string server;   // host and port, without user information
  std::string failure;  // "refused the connection", "answered HTTP 503", ...
  std::int64_t wait_ms = 0;
  int next_attempt = 0;  // from 2
  int attempts = 0;      // every attempt the call may make
  std::string text;
};
// Awaited before each wait; a failure of its own is ignored, so it never ends the call.
using RetryNoticeCallback = std::function<platform::Task<void>(const RetryNotice&)>;

}  // namespace transport
