#pragma once
// The member readers of the gateway's JSON records: each takes a value and its JSON Pointer path and gives
// the decoded value or raises platform::json::DecodeError at that path with the decoder's fixed text.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonx/record_reader.hpp"
#include "platform/json/value.hpp"

namespace gateway::protocol {

using Json = boost::json::value;
using Path = std::vector<platform::json::PathElement>;

[[noreturn]] void decode_fail(const Path& path, std::string message);
Path with_key(const Path& path, std::string_view key);
Path with_index(const Path& path, std::size_t index);

std::string decode_text(const Json& v, const Path& path);
// A finite number truncated toward zero; "Int::from_json: overflow" for one beyond the signed 32-bit range
// (2147483647.5 included).
std::int32_t decode_int32(const Json& v, const Path& path);
bool decode_bool(const Json& v, const Path& path);
std::vector<std::string> decode_text_list(const Json& v, const Path& path);
// The enumeration reader: a case name, or an array whose element 0 is one.
std::string decode_tag(const Json& v, const Path& path, std::string_view type);

// The record reader (internal::jsonx::RecordReader) with the protocol's own member decoders: reads the
// members of one object in field order; a present member is decoded at once.
class ObjectReader : public internal::jsonx::RecordReader {
 public:
  ObjectReader(const Json& v, const Path& path, std::string_view type) : RecordReader(v, path, type) {}

  std::optional<std::string> text(std::string_view key) const { return take(key, decode_text); }
  std::optional<std::int32_t> int32(std::string_view key) const { return take(key, decode_int32); }
  std::optional<bool> boolean(std::string_view key) const { return take(key, decode_bool); }
  std::optional<Json> json(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
};

// Fails with "Missing field <key>" when `value` is absent.
template <class T>
T required(const ObjectReader& reader, std::optional<T>& value, std::string_view key) {
  if (!value) reader.missing(key);
  return std::move(*value);
}

// Decodes a whole document with `T::from_json` at the top path.
template <class T>
T decode_document(const Json& v) {
  return T::from_json(v, {});
}

}  // namespace gateway::protocol
