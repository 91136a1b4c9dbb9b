#include "internal/jsonx/jsonx.hpp"

#include <cmath>
#include <cstdint>

namespace internal::jsonx {

using platform::json::DecodeError;

Path with_key(const Path& path, std::string_view key) {
  Path out = path;
  out.emplace_back(std::string(key));
  return out;
}

std::string Decoder<std::string>::decode(const boost::json::value& v, const Path& path) {
  if (!v.is_string()) throw DecodeError(std::string(platform::json::kExpectedString), path);
  return std::string(v.get_string());
}

bool Decoder<bool>::decode(const boost::json::value& v, const Path& path) {
  if (!v.is_bool()) throw DecodeError(std::string(kExpectedBoolean), path);
  return v.get_bool();
}

std::int32_t Decoder<std::int32_t>::decode(const boost::json::value& v, const Path& path) {
  constexpr double kMin = -2147483648.0, kMax = 2147483647.0;
  double d;
  if (v.is_int64()) {
    d = static_cast<double>(v.get_int64());
    if (v.get_int64() < INT32_MIN || v.get_int64() > INT32_MAX)
      throw DecodeError(std::string(platform::json::kIntOverflow), path);
  } else if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT32_MAX))
      throw DecodeError(std::string(platform::json::kIntOverflow), path);
    d = static_cast<double>(v.get_uint64());
  } else if (v.is_double() && std::isfinite(v.get_double())) {
    d = v.get_double();
  } else {
    throw DecodeError(std::string(platform::json::kIntExpectedNumber), path);
  }
  if (d > kMax || d < kMin) throw DecodeError(std::string(platform::json::kIntOverflow), path);
  return static_cast<std::int32_t>(std::trunc(d));
}

std::int64_t Decoder<std::int64_t>::decode(const boost::json::value& v, const Path& path) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX))
      throw DecodeError(std::string(platform::json::kIntOverflow), path);
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (!v.is_double() || !std::isfinite(v.get_double()))
    throw DecodeError(std::string(platform::json::kIntExpectedNumber), path);
  // 2^63 is the first double past the range; every double below it converts exactly after truncation.
  double d = std::trunc(v.get_double());
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0)
    throw DecodeError(std::string(platform::json::kIntOverflow), path);
  return static_cast<std::int64_t>(d);
}

boost::json::object Decoder<boost::json::object>::decode(const boost::json::value& v, const Path& path) {
  if (!v.is_object()) throw DecodeError(std::string(kExpectedMap), path);
  return boost::json::object(v.get_object(), boost::json::storage_ptr());
}

std::vector<std::string> Decoder<std::vector<std::string>>::decode(const boost::json::value& v,
                                                                   const Path& path) {
  if (!v.is_array()) throw DecodeError(std::string(platform::json::kExpectedArray), path);
  const auto& items = v.get_array();
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      Path at = path;
      at.emplace_back(i);
      throw DecodeError(std::string(platform::json::kExpectedString), std::move(at));
    }
    out.emplace_back(items[i].get_string());
  }
  return out;
}

Object as_object(const boost::json::value& v, const Path& path) {
  if (!v.is_object()) throw DecodeError(std::string(kExpectedObject), path);
  return Object(v.get_object());
}

}  // namespace internal::jsonx
