/*
 * Checks how a timestamp is read from JSON, written back and printed. One table holds accepted
 * inputs and the other refused ones, and both go through the real JSON parser first. Numbers and
 * digit strings follow different rules, so several inputs appear in both forms.
 */
#include "clock/timestamp.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <variant>

#include "platform/json/value.hpp"

namespace clock_ {
namespace {

using platform::json::DecodeError;
using platform::json::PathElement;

// Mixes object keys with an array index, so the expected text `$.items[2].created` covers both
// ways a path element is shown.
std::vector<PathElement> at_path() { return {std::string("items"), std::size_t{2}, std::string("created")}; }

TEST(Timestamp, FromJsonAccepts) {
  struct Case {
    std::string_view json;
    std::int64_t want;
  };
  // The sign and the fraction depend on the form: the string "-1" gives -1 and the number 12.9
  // gives 12, while the number -1 and the string "12.9" are in the error table.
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
  // 9223372036854775808 is one past INT64_MAX and is refused as plain digits, whereas 1e19 in the
  // table above saturates.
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
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.json;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.text(), c.message) << c.json;
      EXPECT_EQ(e.path_text(), "$.items[2].created") << c.json;
    }
  }
}

TEST(Timestamp, ToJsonAndOutput) {
  // 2^53 + 1 is the first positive integer a double cannot hold; a detour through floating point
  // would give 9007199254740992.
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
