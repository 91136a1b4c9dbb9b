/*
 * Splits request targets with Boost.URL, decoding only the query, and percent-encodes single
 * values byte by byte for insertion into a target.
 */
#include "platform/http/query.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace platform {

std::optional<Target> split_target(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  Target out;
  // Left encoded, so a "%2F" inside a segment can't be mistaken for a separator.
  out.path = std::string(parsed->encoded_path());
  // "?a" and "?a=" both give an empty value; repeated names stay separate entries.
  for (auto param : parsed->params()) out.query.emplace_back(param.key, param.has_value ? param.value : "");
  return out;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, or bytes from 0x80 up could turn negative and index outside kHex; 0xC3 gives "%C3".
  for (unsigned char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform
