#include "platform/loop/machine_load.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

// The kernel's line, and texts that hold no count where it stands.
TEST(MachineLoad, TheRunnableCountIsTheFourthFieldsNumberBeforeItsSlash) {
  const struct {
    std::string_view text;
    std::optional<long> runnable;
  } cases[] = {
      {"0.52 0.58 0.59 3/412 9876\n", 3},
      {"15.06 12.44 7.30 17/389 24571\n", 17},
      {"0.00 0.00 0.00 0/1 1", 0},
      {"", std::nullopt},
      {"0.52 0.58 0.59", std::nullopt},
      {"0.52 0.58 0.59 ", std::nullopt},
      {"0.52 0.58 0.59 3", std::nullopt},
      {"0.52 0.58 0.59 3 412", std::nullopt},
      {"0.52 0.58 0.59 -3/412 9876", std::nullopt},
      {"0.52 0.58 0.59 /412 9876", std::nullopt},
      {"0.52 0.58 0.59 99999999999999999999999/412 9876", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::runnable_in_loadavg(c.text), c.runnable) << c.text;
}

// Read on this machine, the count holds the thread that reads it.
TEST(MachineLoad, TheRunnableThreadsNowHoldTheReader) {
  const auto runnable = platform::runnable_threads_now();
  ASSERT_TRUE(runnable.has_value());
  EXPECT_GE(*runnable, 1);
}

}  // namespace
