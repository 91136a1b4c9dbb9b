/*
 * Runs stoppable CPU work by pairing it in one TaskGroup with a background task that waits to be
 * cancelled. Both hold the same StopFlag: the waiting task sets it as it unwinds, and the work
 * reads it. Work of few items skips the group and runs in place.
 */
#include "platform/loop/offload.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/error.hpp"

namespace platform {

void StopFlag::check() const {
  if (requested()) throw CancelledError();
}

namespace {

// Waits for ever; a cancel of the group it belongs to (the awaiting task's cancel) tells the work to stop.
Task<void> stop_on_cancel(std::shared_ptr<StopFlag> flag) {
  // Deferred because nothing sets the event: the wait ends only by unwinding, so a statement after
  // it would not run.
  auto tell = defer([&flag] { flag->request(); });
  Event never;
  co_await never.wait();
}

}  // namespace

Task<void> run_stoppable_void(std::function<void(const StopFlag&)> fn, std::size_t items) {
  if (items > kItemsOnTheLoop) {
    co_await run_stoppable_void(std::move(fn));
    co_return;
  }
  co_await check_cancelled();
  const StopFlag here;
  fn(here);
}

Task<void> run_stoppable_void(std::function<void(const StopFlag&)> fn) {
  auto flag = std::make_shared<StopFlag>();
  TaskGroup group;
  group.spawn(run_blocking_void([flag, fn = std::move(fn)] { fn(*flag); }));
  group.spawn_background(stop_on_cancel(flag));
  co_await group.wait();
}

std::size_t shared_runs(std::size_t items, std::size_t items_per_run) {
  const std::size_t half_the_cores = std::max(1U, std::thread::hardware_concurrency()) / 2;
  // With 16 cores, 1000 items at 100 a run give 10, cut to 4; 50 items give 0, raised to 1. On one
  // core half is 0, so the inner max keeps clamp's upper bound from falling below its lower.
  return std::clamp<std::size_t>(items / std::max<std::size_t>(items_per_run, 1), 1,
                                 std::max<std::size_t>(1, std::min(half_the_cores, kMostSharedRuns)));
}

Task<void> run_stoppable_shared_void(std::size_t runs, std::function<void(const StopFlag&)> fn) {
  auto flag = std::make_shared<StopFlag>();
  TaskGroup group;
  group.spawn(run_blocking_shared_void(runs, [flag, fn = std::move(fn)] { fn(*flag); }));
  group.spawn_background(stop_on_cancel(flag));
  co_await group.wait();
}

}  // namespace platform
