#include "internal/jsonx/lenient.hpp"

#include <cmath>
#include <limits>

namespace internal::jsonx {

std::optional<std::int32_t> Lenient<std::int32_t>::read(const boost::json::value& v) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_int64()) {
    auto n = v.get_int64();
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (v.is_uint64()) {
    auto n = v.get_uint64();
    if (n > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  if (!v.is_double()) return std::nullopt;
  double d = v.get_double();
  if (std::isnan(d)) return 0;
  if (!std::isfinite(d) || d > 2147483647.0 || d < -2147483648.0) return std::nullopt;
  return static_cast<std::int32_t>(std::trunc(d));
}

std::optional<std::int64_t> Lenient<std::int64_t>::read(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    auto n = v.get_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (!v.is_double()) return std::nullopt;
  double d = v.get_double();
  if (std::isnan(d)) return 0;
  if (!std::isfinite(d)) return std::nullopt;
  // 2^63 is the first double past the range; every double below it converts exactly after truncation.
  d = std::trunc(d);
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace internal::jsonx
