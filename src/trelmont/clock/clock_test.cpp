#include "trelmont/clock/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string_view>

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

TEST(UtcText, Formats) {
  struct Case {
    std::int64_t ms;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00"},
      {999, "1970-01-01T00:00:00"},
      {1000, "1970-01-01T00:00:01"},
      {-999, "1970-01-01T00:00:00"},  // whole seconds toward zero
      {-1000, "1969-12-31T23:59:59"},
      {1797742802000, "2026-12-20T05:00:02"},
      {1797742802999, "2026-12-20T05:00:02"},
      {951782400000, "2000-02-29T00:00:00"},
      {253402300799000, "9999-12-31T23:59:59"},
      {-62167219200000, "0000-01-01T00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_text(c.ms), c.want) << c.ms;
  EXPECT_EQ(utc_text(253402300800000).rfind("Time error: ", 0), 0u);
  EXPECT_EQ(utc_text(INT64_MIN).rfind("Time error: ", 0), 0u);
}

TEST(Clock, EpochFollowsWallClock) {
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  std::int64_t now = epoch.now();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 5000);
  EXPECT_EQ(epoch.now_str().size(), 19u);
}

TEST(Clock, ManualClockIsInjectable) {
  ManualClock fixed(1797742802999);
  const Clock& c = fixed;
  EXPECT_EQ(c.now(), 1797742802999);
  EXPECT_EQ(c.now_str(), "2026-12-20T05:00:02");
  fixed.advance(1);
  EXPECT_EQ(c.now_str(), "2026-12-20T05:00:03");
  ManualClock ticking(100, 25);
  EXPECT_EQ(ticking.now(), 100);
  EXPECT_EQ(ticking.now(), 125);
}

}  // namespace
}  // namespace trelmont::clock
