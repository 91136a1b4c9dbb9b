#include "gateway/protocol/decode.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <utility>

namespace gateway::protocol {

namespace json = platform::json;

void decode_fail(const Path& path, std::string message) { throw json::DecodeError(std::move(message), path); }

Path with_key(const Path& path, std::string_view key) {
  Path out = path;
  out.emplace_back(std::string(key));
  return out;
}

Path with_index(const Path& path, std::size_t index) {
  Path out = path;
  out.emplace_back(index);
  return out;
}

std::string decode_text(const Json& v, const Path& path) {
  if (!v.is_string()) decode_fail(path, std::string(json::kExpectedString));
  return std::string(v.get_string());
}

std::int32_t decode_int32(const Json& v, const Path& path) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_int64()) {
    auto n = v.get_int64();
    if (n < lo || n > hi) decode_fail(path, std::string(json::kIntOverflow));
    return static_cast<std::int32_t>(n);
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(hi)) decode_fail(path, std::string(json::kIntOverflow));
    return static_cast<std::int32_t>(v.get_uint64());
  }
  if (!v.is_double() || !std::isfinite(v.get_double()))
    decode_fail(path, std::string(json::kIntExpectedNumber));
  double d = std::trunc(v.get_double());
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
    decode_fail(path, std::string(json::kIntOverflow));
  return static_cast<std::int32_t>(d);
}

bool decode_bool(const Json& v, const Path& path) {
  if (!v.is_bool()) decode_fail(path, "Bool::from_json: expected boolean");
  return v.get_bool();
}

std::vector<std::string> decode_text_list(const Json& v, const Path& path) {
  if (!v.is_array()) decode_fail(path, std::string(json::kExpectedArray));
  std::vector<std::string> out;
  const auto& items = v.get_array();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) out.push_back(decode_text(items[i], with_index(path, i)));
  return out;
}

std::string decode_tag(const Json& v, const Path& path, std::string_view type) {
  const std::string suffix = " when derserializing " + std::string(type);
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_array()) {
    const auto& items = v.get_array();
    if (items.empty()) decode_fail(path, "Missing tag in array[0]" + suffix);
    if (!items[0].is_string()) decode_fail(path, "Expected string tag at array[0]" + suffix);
    return std::string(items[0].get_string());
  }
  decode_fail(path, "Expected string or array for tag in enum" + suffix);
}

}  // namespace gateway::protocol
