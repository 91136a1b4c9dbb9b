/*
 * Copies values into JSON: a list keeps its order, an empty one gives an empty array, and range
 * numbers are stored exactly as passed.
 */
#include "scrivel/core/json_forms.hpp"

namespace json = platform::json;

namespace scrivel::core {

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

json::object int_range(std::int64_t fallback, std::int64_t min, std::int64_t max) {
  json::object out;
  out["default"] = fallback;
  out["min"] = min;
  out["max"] = max;
  return out;
}

}  // namespace scrivel::core
