#pragma once
// Lenient reads of JSON values, for stored records taken as they stand: `Lenient<T>::read(v)` is the value
// when `v` holds one of T's form, else nothing; it never raises. Text, booleans, objects and lists must be of
// their own kind (a number is no text, null is nothing); numbers read only in their type's range, so a 64-bit
// number is never cut into a 32-bit one:
//
//   std::int32_t   an integer in [-2^31, 2^31), or a finite number in it (checked before it is truncated
//                  toward zero: 2.9 gives 2, 2147483647.5 nothing)
//   std::int64_t   an integer in [-2^63, 2^63), or a finite number truncated toward zero in it
//
// NaN, which no JSON text holds, reads as 0. Views (std::string_view, const json::object*, const
// json::array*) refer into `v`, which must outlive them; copies of objects, lists and values are deep copies
// in the default memory resource. A list reads as the elements that read, the others left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace internal::jsonx {

template <class T>
struct Lenient;

template <>
struct Lenient<std::string> {
  static std::optional<std::string> read(const boost::json::value& v) {
    if (const auto* text = v.if_string()) return std::string(*text);
    return std::nullopt;
  }
};

template <>
struct Lenient<std::string_view> {
  static std::optional<std::string_view> read(const boost::json::value& v) {
    if (const auto* text = v.if_string()) return std::string_view(*text);
    return std::nullopt;
  }
};

template <>
struct Lenient<bool> {
  static std::optional<bool> read(const boost::json::value& v) {
    if (const auto* flag = v.if_bool()) return *flag;
    return std::nullopt;
  }
};

template <>
struct Lenient<std::int32_t> {
  static std::optional<std::int32_t> read(const boost::json::value& v);
};

template <>
struct Lenient<std::int64_t> {
  static std::optional<std::int64_t> read(const boost::json::value& v);
};

template <>
struct Lenient<boost::json::object> {
  static std::optional<boost::json::object> read(const boost::json::value& v) {
    if (const auto* object = v.if_object()) return boost::json::object(*object, {});
    return std::nullopt;
  }
};

template <>
struct Lenient<boost::json::array> {
  static std::optional<boost::json::array> read(const boost::json::value& v) {
    if (const auto* array = v.if_array()) return boost::json::array(*array, {});
    return std::nullopt;
  }
};

// Any value, null included.
template <>
struct Lenient<boost::json::value> {
  static std::optional<boost::json::value> read(const boost::json::value& v) {
    return boost::json::value(v, {});
  }
};

template <>
struct Lenient<const boost::json::object*> {
  static std::optional<const boost::json::object*> read(const boost::json::value& v) {
    if (const auto* object = v.if_object()) return object;
    return std::nullopt;
  }
};

template <>
struct Lenient<const boost::json::array*> {
  static std::optional<const boost::json::array*> read(const boost::json::value& v) {
    if (const auto* array = v.if_array()) return array;
    return std::nullopt;
  }
};

template <class T>
struct Lenient<std::vector<T>> {
  static std::optional<std::vector<T>> read(const boost::json::value& v) {
    const auto* array = v.if_array();
    if (array == nullptr) return std::nullopt;
    std::vector<T> out;
    for (const auto& item : *array)
      if (auto read = Lenient<T>::read(item)) out.push_back(std::move(*read));
    return out;
  }
};

}  // namespace internal::jsonx
