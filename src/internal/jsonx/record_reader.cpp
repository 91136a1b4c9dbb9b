#include "internal/jsonx/record_reader.hpp"

namespace internal::jsonx {

using platform::json::DecodeError;

RecordReader::RecordReader(const boost::json::value& v, const Path& path, std::string_view type_name)
    : object_(v.if_object()), path_(path) {
  if (!object_) throw DecodeError(platform::json::expected_object(type_name), path);
}

void RecordReader::missing(std::string_view key) const {
  throw DecodeError(platform::json::missing_field(key), path_);
}

void RecordReader::require(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys)
    if (!object_->contains(key)) missing(key);
}

}  // namespace internal::jsonx
