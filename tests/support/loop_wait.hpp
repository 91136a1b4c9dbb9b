#pragma once
// The waits of pace.hpp for a test body that runs on the event loop: a look at the outcome between sleeps
// that let the loop's other tasks (a server, a child's reader) go on, bounded only by a hung run's bound.

#include <chrono>
#include <functional>

#include "platform/loop/async.hpp"
#include "support/pace.hpp"

namespace testsupport {

// Whether `ok` holds within `bound_ms` (looked at every `every_ms`, and once more at the bound).
inline platform::Task<bool> loop_wait_until(std::function<bool()> ok, int bound_ms = kLoadedMachineBoundMs,
                                            int every_ms = 5) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) co_return true;
    co_await platform::sleep_ms(every_ms);
  }
  co_return ok();
}

}  // namespace testsupport
