#pragma once
// Typed getters over a JSON object for hand-written decoders. Errors are platform::json::DecodeError with the
// path of the offending place: `required` reports a missing key at the object's path extended by the key and
// decodes a present value at the object's own path; `optional` decodes at the field's path.
//
// A type T is decoded by Decoder<T>: by default T::from_json(value, path), or T::from_json(value) with the
// given path put in front of the error's path. Text, booleans, lists of text and raw JSON values have their
// own decoders below; other types may specialise Decoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace internal::jsonx {

using Path = std::vector<platform::json::PathElement>;

inline constexpr std::string_view kExpectedBoolean = "Bool::from_json: expected boolean";
inline constexpr std::string_view kExpectedObject = "expected object";

// `path` extended by one key.
Path with_key(const Path& path, std::string_view key);

template <class T>
struct Decoder {
  static T decode(const boost::json::value& v, const Path& path) {
    if constexpr (requires { T::from_json(v, path); }) {
      return T::from_json(v, path);
    } else {
      static_assert(
          requires { T::from_json(v); }, "give T a from_json or specialise internal::jsonx::Decoder<T>");
      try {
        return T::from_json(v);
      } catch (const platform::json::DecodeError& e) {
        Path full = path;
        full.insert(full.end(), e.path().begin(), e.path().end());
        throw platform::json::DecodeError(e.message(), std::move(full));
      }
    }
  }
};

// A JSON array whose elements decode as T, each at the path extended by its index; anything else raises
// "Array::from_json: expected array" at the path.
template <class T>
std::vector<T> decode_array(const boost::json::value& v, const Path& path) {
  const auto* array = v.if_array();
  if (!array) throw platform::json::DecodeError(std::string(platform::json::kExpectedArray), path);
  std::vector<T> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    Path at = path;
    at.emplace_back(i);
    out.push_back(Decoder<T>::decode((*array)[i], at));
  }
  return out;
}

// A JSON string; anything else raises "String::from_json: expected string".
template <>
struct Decoder<std::string> {
  static std::string decode(const boost::json::value& v, const Path& path);
};

// JSON true or false; anything else raises "Bool::from_json: expected boolean".
template <>
struct Decoder<bool> {
  static bool decode(const boost::json::value& v, const Path& path);
};

// A JSON array of strings: "Array::from_json: expected array" at the path, or "String::from_json: expected
// string" at the path extended by the element's index.
template <>
struct Decoder<std::vector<std::string>> {
  static std::vector<std::string> decode(const boost::json::value& v, const Path& path);
};

// A signed 32-bit integer: a finite JSON number truncated toward zero (2.9 gives 2, -0.5 gives 0); a number
// outside [-2147483648, 2147483647] raises "Int::from_json: overflow", anything else (null, text, an infinite
// value) "Int::from_json: expected number".
template <>
struct Decoder<std::int32_t> {
  static std::int32_t decode(const boost::json::value& v, const Path& path);
};

// A signed 64-bit integer: a JSON integer, or a finite JSON number truncated toward zero; a value beyond the
// signed 64-bit range raises "Int::from_json: overflow", anything else "Int::from_json: expected number".
template <>
struct Decoder<std::int64_t> {
  static std::int64_t decode(const boost::json::value& v, const Path& path);
};

inline constexpr std::string_view kExpectedMap = "Map::from_json: expected object";

// A JSON object, kept as it is (members in their order); anything else raises "Map::from_json: expected
// object".
template <>
struct Decoder<boost::json::object> {
  static boost::json::object decode(const boost::json::value& v, const Path& path);
};

// The value itself, undecoded: a deep copy in the default memory resource, so a record never refers to the
// memory of the document it was read from (which may be a short-lived scratch arena).
template <>
struct Decoder<boost::json::value> {
  static boost::json::value decode(const boost::json::value& v, const Path&) {
    return boost::json::value(v, {});
  }
};

// A view of a JSON object's ordered members; it refers to the object and copies nothing, so the object must
// outlive it.
class Object {
 public:
  explicit Object(const boost::json::object& members) : members_(&members) {}

  const boost::json::object& members() const { return *members_; }

  // The value under `key` (JSON null included), or nullptr when the key is absent.
  const boost::json::value* get(std::string_view key) const { return members_->if_contains(key); }

  // Absent key: "field '<key>' is required" at path + key. Present (even null): Decoder<T> at `path`.
  template <class T>
  T required(std::string_view key, const Path& path) const {
    const boost::json::value* v = get(key);
    if (!v)
      throw platform::json::DecodeError("field '" + std::string(key) + "' is required", with_key(path, key));
    return Decoder<T>::decode(*v, path);
  }

  // Absent key or JSON null: nothing. Otherwise Decoder<T> at path + key.
  template <class T>
  std::optional<T> optional(std::string_view key, const Path& path) const {
    const boost::json::value* v = get(key);
    if (!v || v->is_null()) return std::nullopt;
    return Decoder<T>::decode(*v, with_key(path, key));
  }

 private:
  const boost::json::object* members_;
};

// The value's object, or "expected object" at `path`.
Object as_object(const boost::json::value& v, const Path& path);

}  // namespace internal::jsonx
