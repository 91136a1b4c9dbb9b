#pragma once
// The decoding discipline of stored and exchanged records, for hand-written decoders:
//
//   RecordReader r(v, path, "JobRun");          // "Expected object to deserialize JobRun" unless an object
//   auto id = r.get<std::string>("id");          // present keys decode at once, in declaration order;
//   auto depth = r.get<std::int32_t>("depth");   //   a present null fails like a wrong type
//   r.require({"trigger", "status", "id"});      // then the first missing required key, in the order given,
//   return JobRun{.id = std::move(*id), ...};    //   fails with "Missing field <key>" at the object's path
//
// Values decode with internal::jsonx::Decoder<T> at the path extended by the key, or with a decoder of the
// caller's (`take`); errors are platform::json::DecodeError. Keys the record does not know are ignored. This
// is the one record reader of the tree: the gateway's protocol records read through it too.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.hpp"
#include "platform/json/value.hpp"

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

  // The member's value decoded by `decode(value, path)` when the key is present, else nothing: for decoders
  // with texts of their own (a wire protocol's readers).
  template <class F>
  auto take(std::string_view key, F&& decode) const
      -> std::optional<decltype(decode(boost::json::value{}, Path{}))> {
    const boost::json::value* member = object_->if_contains(key);
    if (!member) return std::nullopt;
    return decode(*member, with_key(path_, key));
  }
  // The member as it stands, or null when absent.
  const boost::json::value* find(std::string_view key) const { return object_->if_contains(key); }

  // Raises "Missing field <key>" for the first key of `keys` that the object lacks.
  void require(std::initializer_list<std::string_view> keys) const;
  // Raises "Missing field <key>" at the object's path.
  [[noreturn]] void missing(std::string_view key) const;

  const boost::json::object& object() const { return *object_; }
  const Path& path() const { return path_; }

 private:
  const boost::json::object* object_;
  Path path_;  // owned: readers are often built on a temporary path
};

}  // namespace internal::jsonx
