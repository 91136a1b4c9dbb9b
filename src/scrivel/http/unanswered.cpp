#include "scrivel/http/unanswered.hpp"

#include <utility>

#include "scrivel/http/daemon.hpp"

// Lambda coroutines here capture only while the runtime call that runs them owns them (a task group).
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace scrivel {

namespace {

platform::Task<void> say_at_bound(std::string call, std::int64_t bound_ms, WaitsFor waits_for, SayLine say) {
  co_await platform::sleep_ms(bound_ms);
  std::string line = call + " is unanswered past its bound of " + std::to_string(bound_ms) +
                     " ms; it waits for " +
                     (waits_for && !waits_for->empty() ? *waits_for : std::string("nothing it has named"));
  if (say) {
    co_await say(std::move(line));
  } else {
    co_await logger().warn(line);
  }
}

}  // namespace

platform::Task<void> say_when_unanswered(std::string call, std::int64_t bound_ms, WaitsFor waits_for,
                                         std::function<platform::Task<void>()> body, SayLine say) {
  platform::TaskGroup group;
  // Cancelled once the body has ended; a line it failed to say ends only itself.
  group.spawn_background([](std::string c, std::int64_t b, WaitsFor w, SayLine s) -> platform::Task<void> {
    (void)co_await platform::failure_of(say_at_bound(std::move(c), b, std::move(w), std::move(s)));
  }(std::move(call), bound_ms, std::move(waits_for), std::move(say)));
  group.spawn(body());
  co_await group.wait();
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
