// The next local midnight at the extremes of the 64-bit range saturates instead of overflowing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <string>

#include "trelmont/os/localtime.hpp"

namespace {

TEST(NextDayStart, SaturatesAtTheExtremes) {
  const char* old_tz = ::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t seconds;
    std::int64_t expected;
  } cases[] = {
      {kMax, kMax},         {kMax - 86399, kMax}, {kMax - 86400, kMax},
      {kMin, kMin + 86400}, {86399, 86400},  // ordinary values are unchanged
      {0, 86400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trelmont::os::local_next_day_start_seconds(c.seconds), c.expected) << c.seconds;
  // Within the calendar's range the result is always after the input.
  for (std::int64_t s : {std::int64_t{67767976233316800}, std::int64_t{253402300799}})
    EXPECT_GT(trelmont::os::local_next_day_start_seconds(s), s) << s;
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
