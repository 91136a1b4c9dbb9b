/*
 * Checks the shape of JSON records and enum values, throwing DecodeError at the caller's path on a
 * mismatch. The constructor rejects non-objects, so later calls dereference object_ unchecked.
 * enum_tag needs no reader and returns the word without checking that it is known.
 */
#include "internal/jsonx/record_reader.hpp"

#include "internal/jsonx/record.hpp"

namespace internal::jsonx {

using platform::json::DecodeError;

// The path is copied, but object_ points into v, so v must outlive the reader.
RecordReader::RecordReader(const boost::json::value& v, const Path& path, std::string_view type_name)
    : object_(v.if_object()), path_(path) {
  if (!object_) throw DecodeError(platform::json::expected_object(type_name), path);
}

void RecordReader::missing(std::string_view key) const {
  throw DecodeError(platform::json::missing_field(key), path_);
}

void RecordReader::require(std::initializer_list<std::string_view> keys) const {
  // A key holding null counts as present here.
  for (std::string_view key : keys)
    if (!object_->contains(key)) missing(key);
}

std::string enum_tag(const boost::json::value& v, const Path& path, std::string_view type) {
  const std::string suffix = " when derserializing " + std::string(type);
  if (v.is_string()) return std::string(v.get_string());
  if (const auto* items = v.if_array()) {
    if (items->empty()) throw DecodeError("Missing tag in array[0]" + suffix, path);
    if (!items->front().is_string()) throw DecodeError("Expected string tag at array[0]" + suffix, path);
    // Later elements are ignored: ["Blue",7] gives Blue.
    return std::string(items->front().get_string());
  }
  throw DecodeError("Expected string or array for tag in enum" + suffix, path);
}

}  // namespace internal::jsonx
