#include "clock/timestamp.hpp"

#include <cmath>
#include <limits>
#include <ostream>

#include "platform/parse_int.hpp"

namespace clock_ {

namespace {

using Path = std::vector<platform::json::PathElement>;

constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

[[noreturn]] void fail(const std::string& what, const Path& path) {
  throw platform::json::DecodeError("Timestamp::from_json: " + what, path);
}

std::int64_t parse_digits(std::string_view text, const Path& path) {
  try {
    return platform::parse_int64(text);
  } catch (const platform::IntParseError& e) {
    fail("invalid Int64 string: " + e.text(), path);
  }
}

}  // namespace

Timestamp Timestamp::from_json(const boost::json::value& v, const Path& path) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return Timestamp{parse_digits(v.get_string(), path)};
    case boost::json::kind::int64: {
      // Integers beyond 2^53 - 1 in magnitude are read from their digits, exactly and with their sign; the
      // smaller ones are treated as plain numbers, which must not be negative.
      std::int64_t i = v.get_int64();
      if (i > kMaxSafeInteger || i < -kMaxSafeInteger) return Timestamp{i};
      if (i < 0) fail("timestamp cannot be negative", path);
      return Timestamp{i};
    }
    case boost::json::kind::uint64:
      // Only integers above the signed 64-bit range are held as unsigned: their digits do not fit.
      return Timestamp{parse_digits(std::to_string(v.get_uint64()), path)};
    case boost::json::kind::double_: {
      // The JSON reader holds integer literals too long for 64 bits only as a double; a magnitude of 2^64 or
      // more cannot come from a count that fits, so it is reported like the digits it came from.
      double d = v.get_double();
      if (std::isnan(d)) fail("timestamp cannot be negative", path);
      if (std::fabs(d) >= 18446744073709551616.0) {
        fail("invalid Int64 string: " + std::string(platform::kOutOfRange), path);
      }
      if (d < 0) fail("timestamp cannot be negative", path);
      return Timestamp{platform::json::to_int64(d)};
    }
    default:
      fail("expected number", path);
  }
}

void Timestamp::output(std::ostream& out) const { out << value; }

std::ostream& operator<<(std::ostream& out, const Timestamp& t) {
  t.output(out);
  return out;
}

}  // namespace clock_
