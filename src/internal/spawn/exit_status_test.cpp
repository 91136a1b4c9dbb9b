// Process::wait gives the status when the child exits, also while a grandchild holds its captured output;
// the manager's end stops what still holds the output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "internal/spawn/manager.hpp"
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

std::int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Whether the process runs: it exists and is not a zombie waiting for its new parent to collect it.
bool running(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ManagerExitStatus, GrandchildHoldingTheOutputDoesNotDelayTheStatus) {
  std::int64_t wait_ms = -1, stop_ms = -1;
  int status = -1;
  std::string out_text;
  long grandchild = 0;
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
    // The grandchild inherits both pipes and keeps them open for 30 s.
    auto p =
        co_await manager.spawn("sh", {"-c", "sleep 30 & echo $!; exit 3"}, {.stderr = err, .stdout = out});
    auto started = Clock::now();
    status = co_await p.wait();
    wait_ms = ms_since(started);
    out_text = out->to_string();
    grandchild = std::strtol(out_text.c_str(), nullptr, 10);
    // Ending the manager stops the grandchild that still holds the pipes (SIGTERM to the child's group).
    started = Clock::now();
    group.cancel();
    co_await group.wait();
    stop_ms = ms_since(started);
  }());
  EXPECT_EQ(status, 3);
  // Neither the wait nor the stop waited for the grandchild's 30 s.
  EXPECT_LT(wait_ms, 30'000);
  EXPECT_GT(grandchild, 0) << out_text;
  EXPECT_LT(stop_ms, 30'000);
  // Its pipes close a moment before its exit is complete.
  auto deadline = Clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  while (grandchild > 0 && running(grandchild) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (grandchild > 0) EXPECT_FALSE(running(grandchild));
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
