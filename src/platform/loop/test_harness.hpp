#pragma once
// What the task and task group tests share: a child that sleeps until it is cancelled and notes it, a group
// cancelled after a while, and the text of the failure a task ends with.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace platform::harness {

// Sleeps `ms`; when the sleep ends by an exception (the cancel a test sends), calls `on_cancel` and passes
// the exception on. Takes its parameters by value, so a task group may own it past the caller's statement.
inline Task<void> sleep_noting_cancel(std::int64_t ms, std::function<void()> on_cancel) {
  try {
    co_await sleep_ms(ms);
  } catch (...) {
    on_cancel();
    throw;
  }
}

// Runs `task` as the child of a group of its own, cancels the group after `ms` and waits for it to end.
inline Task<void> cancel_after(std::int64_t ms, Task<void> task) {
  TaskGroup group;
  group.spawn(std::move(task));
  co_await sleep_ms(ms);
  group.cancel();
  co_await group.wait();
}

// Runs `task` to its end: the text of the Failure it raised, or "" when it ended normally (any other
// exception passes on).
inline std::string failure_text(Task<void> task) {
  try {
    block_on(std::move(task));
  } catch (const Failure& f) {
    return f.text();
  }
  return "";
}

}  // namespace platform::harness
