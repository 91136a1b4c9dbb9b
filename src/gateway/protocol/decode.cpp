#include "gateway/protocol/decode.hpp"

#include <boost/json.hpp>
#include <utility>

#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/record.hpp"

namespace gateway::protocol {

namespace json = platform::json;

void decode_fail(const Path& path, std::string message) { throw json::DecodeError(std::move(message), path); }

Path with_key(const Path& path, std::string_view key) {
  Path out = path;
  out.emplace_back(std::string(key));
  return out;
}

Path with_index(const Path& path, std::size_t index) {
  Path out = path;
  out.emplace_back(index);
  return out;
}

// The member decoders are jsonx's, so the protocol's records and their hand-read neighbours agree.
std::string decode_text(const Json& v, const Path& path) {
  return internal::jsonx::Decoder<std::string>::decode(v, path);
}
std::int32_t decode_int32(const Json& v, const Path& path) {
  return internal::jsonx::Decoder<std::int32_t>::decode(v, path);
}
bool decode_bool(const Json& v, const Path& path) { return internal::jsonx::Decoder<bool>::decode(v, path); }
std::vector<std::string> decode_text_list(const Json& v, const Path& path) {
  return internal::jsonx::Decoder<std::vector<std::string>>::decode(v, path);
}

std::string decode_tag(const Json& v, const Path& path, std::string_view type) {
  return internal::jsonx::enum_tag(v, path, type);
}

}  // namespace gateway::protocol
