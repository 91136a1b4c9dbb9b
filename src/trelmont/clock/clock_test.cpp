#include "trelmont/clock/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace trelmont::clock {
namespace {

TEST(TrelmontClock, EpochAndManual) {
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  std::int64_t now = epoch.now();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 5000);

  ManualClock manual(5000, 10);
  const Clock& c = manual;
  EXPECT_EQ(c.now(), 5000);
  EXPECT_EQ(c.now(), 5010);
  manual.set(1);
  manual.set_step(0);
  EXPECT_EQ(c.now(), 1);
  EXPECT_EQ(c.now(), 1);
}

}  // namespace
}  // namespace trelmont::clock
