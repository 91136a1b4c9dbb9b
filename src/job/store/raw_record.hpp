#pragma once
// Records that the job store keeps for subsystems that own their shape. Until those owners define them, the
// store holds each as its JSON object unchanged, keyed by one text member, so every file round-trips exactly
// as it was read. No record is held this way at present; notification preferences have their own type
// (job/notify_target.hpp).
//
// An owner replaces its alias below with its own record type that has `to_json()`, `from_json(value, path)`,
// a `store_key()` giving the map key, and a `type_name` constant; the store's generic code needs nothing
// else.

#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.hpp"
#include "job/chat/binding.hpp"
#include "job/chat/notify_target.hpp"
#include "job/controller/records.hpp"
#include "job/memory/records.hpp"
#include "job/proposal/records.hpp"
#include "platform/json/value.hpp"

namespace job {

template <class Tag>
struct RawRecord {
  static constexpr std::string_view type_name = Tag::type_name;
  static constexpr std::string_view key_field = Tag::key_field;

  boost::json::object json;

  // The key member's text ("" when it is missing or not a string; from_json refuses such records).
  std::string store_key() const {
    const auto* key = json.if_contains(key_field);
    return key && key->is_string() ? std::string(key->get_string()) : std::string();
  }
  boost::json::value to_json() const { return json; }
  // An object ("Expected object to deserialize <type>") whose key member is a string ("String::from_json:
  // expected string" at that member, "Missing field <key>" when absent).
  static RawRecord from_json(const boost::json::value& v, const internal::jsonx::Path& path = {}) {
    const auto* object = v.if_object();
    if (!object) throw platform::json::DecodeError(platform::json::expected_object(type_name), path);
    const auto* key = object->if_contains(key_field);
    if (!key) throw platform::json::DecodeError(platform::json::missing_field(key_field), path);
    internal::jsonx::Decoder<std::string>::decode(*key, internal::jsonx::with_key(path, key_field));
    return RawRecord{boost::json::object(*object, boost::json::storage_ptr())};
  }
  friend bool operator==(const RawRecord&, const RawRecord&) = default;
};

}  // namespace job
