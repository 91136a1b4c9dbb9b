#pragma once
// The decoding discipline of stored and exchanged records, for hand-written decoders:
//
//   RecordReader r(v, path, "JobRun");          // "Expected object to deserialize JobRun" unless an object
//   auto id = r.get<std::string>("id");          // present keys decode at once, in declaration order;
//   auto depth = r.get<std::int32_t>("depth");   //   a present null fails like a wrong type
//   r.require({"trigger", "status", "id"});      // then the first missing required key, in the order given,
//   return JobRun{.id = std::move(*id), ...};    //   fails with "Missing field <key>" at the object's path
//
// Values decode with internal::jsonx::Decoder<T> at the path extended by the key; errors are
// platform::json::DecodeError. Keys the record does not know are ignored.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.hpp"
#include "platform/json.hpp"

namespace internal::jsonx {

class RecordReader {
 public:
  RecordReader(const boost::json::value& v, const Path& path, std::string_view type_name);

  // The member's decoded value when the key is present (JSON null included, which decodes like any other
  // value and so fails for every type but raw JSON), else nothing.
  template <class T>
  std::optional<T> get(std::string_view key) const {
    const boost::json::value* member = object_->if_contains(key);
    if (!member) return std::nullopt;
    return Decoder<T>::decode(*member, with_key(path_, key));
  }

  // Raises "Missing field <key>" for the first key of `keys` that the object lacks.
  void require(std::initializer_list<std::string_view> keys) const;

  const boost::json::object& object() const { return *object_; }
  const Path& path() const { return path_; }

 private:
  const boost::json::object* object_;
  Path path_;  // owned: readers are often built on a temporary path
};

}  // namespace internal::jsonx
