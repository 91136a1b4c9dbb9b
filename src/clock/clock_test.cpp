#include "clock/clock.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "clock/timestamp.hpp"
#include "platform/json.hpp"

namespace clock_ {
namespace {

using platform::json::DecodeError;
using platform::json::PathElement;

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

std::vector<PathElement> at_path() { return {std::string("items"), std::size_t{2}, std::string("created")}; }

TEST(Timestamp, FromJsonAccepts) {
  struct Case {
    std::string_view json;
    std::int64_t want;
  };
  const Case cases[] = {
      {"1797742802999", 1797742802999},
      {R"("1797742802999")", 1797742802999},
      {"0", 0},
      {R"("-1")", -1},
      {"12.9", 12},
      {"1e3", 1000},
      {R"("0x10")", 16},
      {R"("1_000")", 1000},
      {"9223372036854775807", INT64_MAX},
      {"9007199254740993", 9007199254740993},
      // Integers beyond 2^53 - 1 are read from their digits, sign included.
      {"-9007199254740993", -9007199254740993},
      // Other numbers of 2^63 and above saturate.
      {"1e19", INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Timestamp::from_json(platform::json::parse(c.json), at_path()).value, c.want) << c.json;
  }
}

TEST(Timestamp, FromJsonErrors) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  const Case cases[] = {
      {"-1", "Timestamp::from_json: timestamp cannot be negative"},
      {"-0.5", "Timestamp::from_json: timestamp cannot be negative"},
      {R"("12.9")", "Timestamp::from_json: invalid Int64 string: invalid syntax"},
      {R"("")", "Timestamp::from_json: invalid Int64 string: invalid syntax"},
      {R"(" 12")", "Timestamp::from_json: invalid Int64 string: invalid syntax"},
      {R"("99999999999999999999")", "Timestamp::from_json: invalid Int64 string: value out of range"},
      {"9223372036854775808", "Timestamp::from_json: invalid Int64 string: value out of range"},
      {"99999999999999999999", "Timestamp::from_json: invalid Int64 string: value out of range"},
      {"-99999999999999999999", "Timestamp::from_json: invalid Int64 string: value out of range"},
      {"true", "Timestamp::from_json: expected number"},
      {"null", "Timestamp::from_json: expected number"},
      {"[]", "Timestamp::from_json: expected number"},
  };
  for (const auto& c : cases) {
    try {
      Timestamp::from_json(platform::json::parse(c.json), at_path());
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.text(), c.message) << c.json;
      EXPECT_EQ(e.path_text(), "$.items[2].created") << c.json;
    }
  }
}

TEST(Timestamp, ToJsonAndOutput) {
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  EXPECT_EQ(platform::json::write(Timestamp{big}.to_json()), "9007199254740993");
  EXPECT_EQ(Timestamp::from_json(Timestamp{big}.to_json(), {}).value, big);
  std::ostringstream out;
  out << Timestamp{-42} << " " << Timestamp{7};
  EXPECT_EQ(out.str(), "-42 7");
  EXPECT_EQ(Timestamp{INT64_MIN}.to_string(), "-9223372036854775808");
}

}  // namespace
}  // namespace clock_
