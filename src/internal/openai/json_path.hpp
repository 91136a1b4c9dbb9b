#pragma once
// Small helpers shared by the hand-written readers of the chat model: the JSON path of the value being read,
// and the decoding error raised at that path.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace internal::openai {

using JsonPath = std::vector<platform::json::PathElement>;

inline JsonPath extend(const JsonPath& path, std::string_view key) {
  JsonPath out = path;
  out.emplace_back(std::string(key));
  return out;
}
inline JsonPath extend(const JsonPath& path, std::size_t index) {
  JsonPath out = path;
  out.emplace_back(index);
  return out;
}

[[noreturn]] inline void fail(std::string message, const JsonPath& path) {
  throw platform::json::DecodeError(std::move(message), path);
}

// The member `key` of `obj`, or nullptr when absent.
inline const platform::json::value* member(const platform::json::object& obj, std::string_view key) {
  return obj.if_contains(key);
}
// The member `key`, or nullptr when absent or JSON null.
inline const platform::json::value* member_not_null(const platform::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return (v && !v->is_null()) ? v : nullptr;
}

// Reads an array member element by element with `read(element, element_path)`.
template <class T, class F>
std::vector<T> read_array(const platform::json::value& v, const JsonPath& path, F&& read) {
  if (!v.is_array()) fail(std::string(platform::json::kExpectedArray), path);
  std::vector<T> out;
  const auto& arr = v.get_array();
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) out.push_back(read(arr[i], extend(path, i)));
  return out;
}

inline std::string string_of(const platform::json::value& v) {
  const auto& s = v.get_string();
  return std::string(s.data(), s.size());
}

}  // namespace internal::openai
