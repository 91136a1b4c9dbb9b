/*
 * Checks a callback's signature and turns its XML body into a message, in functions that keep no
 * state. The message is built by scanning the body once per field, each scan unwrapping CDATA and
 * trimming blanks. Building a message does not check the signature, so the caller must do that
 * itself.
 */
#include "channels/weixin/webhook.hpp"

#include <algorithm>
#include <array>

#include "platform/digest.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"

namespace channels::weixin {

std::string lowercase_hex(std::string_view bytes) { return platform::digest::hex(bytes); }

std::string weixin_signature(std::string_view token, std::string_view timestamp, std::string_view nonce) {
  std::array<std::string_view, 3> parts{token, timestamp, nonce};
  // The order depends on the values, not their roles: token "tok", timestamp "170" and nonce "9"
  // join as "1709tok".
  std::sort(parts.begin(), parts.end(),
            [](std::string_view a, std::string_view b) { return platform::utf::less_utf16(a, b); });
  std::string joined;
  for (std::string_view p : parts) joined += p;
  return lowercase_hex(platform::digest::sha1(joined));
}

bool verify_weixin_signature(std::string_view token, std::string_view signature, std::string_view timestamp,
                             std::string_view nonce) {
  std::string given(platform::utf::trim_blanks(signature));
  std::transform(given.begin(), given.end(), given.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return platform::digest::equal_constant_time(given, weixin_signature(token, timestamp, nonce));
}

std::string strip_xml_cdata(std::string_view text) {
  constexpr std::string_view kOpen = "<![CDATA[";
  if (!text.starts_with(kOpen)) return std::string(text);
  text.remove_prefix(kOpen.size());
  // Without an end mark the rest of the text is taken; anything after the mark is dropped.
  return std::string(text.substr(0, text.find("]]>")));
}

std::optional<std::string> xml_tag_value(std::string_view xml, std::string_view name) {
  std::string open = "<" + std::string(name) + ">";
  std::size_t at = xml.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = xml.substr(at + open.size());
  // Stops at a second opening tag, so an unclosed element does not swallow the next:
  // "<A>1<A>2</A>" gives "1".
  rest = rest.substr(0, rest.find(open));
  std::string close = "</" + std::string(name) + ">";
  rest = rest.substr(0, rest.find(close));
  return std::string(platform::utf::trim_blanks(strip_xml_cdata(rest)));
}

std::int32_t parse_weixin_timestamp_ms(const std::optional<std::string>& create_time) {
  if (!create_time) return 0;
  std::int32_t seconds;
  try {
    seconds = platform::parse_int32(*create_time);
  } catch (const platform::IntParseError&) {
    return 0;
  }
  // Multiplied unsigned because signed overflow is undefined: 1700000000 seconds wrap to
  // -807049216.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds) * 1000u);
}

std::optional<channel::Message> weixin_incoming_message(std::string_view xml) {
  auto from = xml_tag_value(xml, "FromUserName");
  auto id = xml_tag_value(xml, "MsgId");
  auto type = xml_tag_value(xml, "MsgType");
  if (!from || !id || type.value_or("text") != "text") return std::nullopt;
  channel::Message m;
  m.id = std::move(*id);
  m.channel = "weixin";
  // Copied here because the next line moves the sender away; the chat is the sender's own.
  m.sender_id = *from;
  m.chat_id = std::move(*from);
  m.text = xml_tag_value(xml, "Content").value_or("");
  m.message_type = "text";
  m.timestamp = parse_weixin_timestamp_ms(xml_tag_value(xml, "CreateTime"));
  return m;
}

}  // namespace channels::weixin
