#pragma once
// The stored form of a time in records: milliseconds since the Unix epoch. Its JSON form is a number with
// the exact integer; the reader also accepts the digits as a JSON string.

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/json/value.hpp"

namespace clock_ {

struct Timestamp {
  std::int64_t value = 0;

  boost::json::value to_json() const { return boost::json::value(value); }
  // Raises platform::json::DecodeError at `path` with a message starting "Timestamp::from_json: ".
  static Timestamp from_json(const boost::json::value& v,
                             const std::vector<platform::json::PathElement>& path);

  // Decimal digits, with "-" when negative.
  std::string to_string() const { return std::to_string(value); }
  void output(std::ostream& out) const;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

std::ostream& operator<<(std::ostream& out, const Timestamp& t);

}  // namespace clock_
