#pragma once
// The pieces of Weixin callback intake that need no channel state: the callback signature, the element scan
// of the XML body (a plain string scan, no parser and no entities) and the message built from a text
// callback.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/message.hpp"

namespace channels::weixin {

// SHA-1 over token, timestamp and nonce sorted in UTF-16 order and joined, as 40 lower-case hex digits.
std::string weixin_signature(std::string_view token, std::string_view timestamp, std::string_view nonce);
// The given signature, trimmed of blanks and lower-cased, against the expected one (constant time).
bool verify_weixin_signature(std::string_view token, std::string_view signature, std::string_view timestamp,
                             std::string_view nonce);
std::string lowercase_hex(std::string_view bytes);

// The text of the first <name> element (to its </name>, or to the end), CDATA unwrapped, blanks trimmed.
std::optional<std::string> xml_tag_value(std::string_view xml, std::string_view name);
std::string strip_xml_cdata(std::string_view text);

// The message of a text callback (MsgType "text" or none) with FromUserName and MsgId; none otherwise.
std::optional<channel::Message> weixin_incoming_message(std::string_view xml);
// CreateTime (seconds) times 1000 in wrapping signed 32-bit arithmetic; 0 for absent, non-integer or
// out-of-range text.
std::int32_t parse_weixin_timestamp_ms(const std::optional<std::string>& create_time);

}  // namespace channels::weixin
