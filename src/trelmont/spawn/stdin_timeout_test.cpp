// A failure of the run itself reaches the caller at once, also under a time-out.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/error.hpp"
#include "support/pace.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const bool ci_cleared = (::unsetenv("CI"), true);

TEST(SpawnUnderTimeout, StandardInputWriteErrorIsNotWaitedOut) {
  // A time-out only a hung run reaches: a call that ended before it did not wait it out.
  auto started = Clock::now();
  int code = 0;
  try {
    platform::block_on(trelmont::spawn::spawn(
        "true", {}, {.stdin = std::string(1 << 20, 'x'), .timeout = testsupport::kLoadedMachineBoundMs}));
  } catch (const platform::OsError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, EPIPE);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  EXPECT_LT(ms, testsupport::kLoadedMachineBoundMs) << "the time-out was waited out";
}

}  // namespace
