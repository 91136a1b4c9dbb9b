// Process::wait gives the status when the child exits, also while a grandchild holds its captured output;
// the manager's end stops what still holds the output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "internal/spawn/manager.hpp"
#include "platform/error.hpp"
#include "support/pace.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace spawn = internal::spawn;
using platform::Task;

namespace {

const bool ci_cleared = (::unsetenv("CI"), true);

using Clock = std::chrono::steady_clock;

// Whether the process runs: it exists and is not a zombie waiting for its new parent to collect it.
bool running(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ManagerExitStatus, GrandchildHoldingTheOutputDoesNotDelayTheStatus) {
  int status = -1;
  std::string out_text;
  long grandchild = 0;
  bool held_at_the_status = false;
  platform::block_on([&]() -> Task<void> {
    spawn::Manager manager("/");
    platform::TaskGroup group;
    group.spawn([](spawn::Manager& m) -> Task<void> {
      try {
        co_await m.start();
      } catch (...) {
        // ignored: how the manager ended is what the test looks at
      }
    }(manager));
    auto out = spawn::Buffer::create();
    auto err = spawn::Buffer::create();
    // The grandchild inherits both pipes and keeps them open past a hung run's bound: only the manager's
    // end stops it, so a wait or a stop that waited for it fails at that bound.
    const std::string hold = std::to_string(2 * testsupport::kLoadedMachineBoundMs / 1000);
    auto p = co_await manager.spawn("sh", {"-c", "sleep " + hold + " & echo $!; exit 3"},
                                    {.stderr = err, .stdout = out});
    try {
      status = co_await platform::with_timeout<int>(testsupport::kLoadedMachineBoundMs,
                                                    [&p]() -> Task<int> { co_return co_await p.wait(); });
    } catch (const platform::TimeoutError&) {
      ADD_FAILURE() << "the status waited for the grandchild that holds the output";
    }
    out_text = out->to_string();
    grandchild = std::strtol(out_text.c_str(), nullptr, 10);
    held_at_the_status = grandchild > 0 && running(grandchild);
    // Ending the manager stops the grandchild that still holds the pipes (SIGTERM to the child's group).
    group.cancel();
    bool stopped = false;
    try {
      co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                           [&group]() -> Task<void> { co_await group.wait(); });
      stopped = true;
    } catch (const platform::TimeoutError&) {
      ADD_FAILURE() << "the manager's end waited for the grandchild that holds the output";
    }
    if (!stopped) {
      if (grandchild > 0) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
      co_await group.wait();
    }
  }());
  EXPECT_EQ(status, 3);
  EXPECT_GT(grandchild, 0) << out_text;
  // The status came while the grandchild still held the output.
  EXPECT_TRUE(held_at_the_status);
  // Its pipes close a moment before its exit is complete.
  auto deadline = Clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  while (grandchild > 0 && running(grandchild) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (grandchild > 0) {
    EXPECT_FALSE(running(grandchild)) << "the manager's end left the grandchild running";
    if (running(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  }
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
