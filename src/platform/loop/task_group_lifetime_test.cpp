#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace platform {
namespace {

Task<void> quick() { co_return; }
Task<void> one_yield() { co_await yield_now(); }
Task<void> failing() {
  co_await yield_now();
  throw Failure("child failed");
}

// A group that goes away while its children are finishing (some done, some about to be) must neither
// touch a finished child's cancellation state nor lose track of the others.
TEST(TaskGroupLifetime, DestroyedWhileChildrenAreFinishing) {
  block_on([]() -> Task<void> {
    for (int i = 0; i < 500; ++i) {
      TaskGroup g;
      g.spawn(quick());
      g.spawn(one_yield());
      g.spawn_ignoring_failure(failing());
      co_await yield_now();
    }
    TaskGroup waited;
    for (int i = 0; i < 50; ++i) waited.spawn(one_yield());
    waited.spawn(failing());
    std::string error;
    try {
      co_await waited.wait();
    } catch (const Failure& e) {
      error = e.message();
    }
    EXPECT_EQ(error, "child failed");
  }());
}

}  // namespace
}  // namespace platform
