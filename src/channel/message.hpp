#pragma once
// The records that pass between channels and the gateway: a chat message with its attachments, a channel
// event, and the result of a send. Their JSON forms use the field names as keys, in field order; absent
// optional members are left out. Times are the low 32 bits of epoch milliseconds in a signed 32-bit field.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.hpp"

namespace channel {

// The low 32 bits of an epoch-millisecond time, read as two's complement (may be negative).
std::int32_t narrow_time_ms(std::int64_t epoch_ms);

struct Attachment {
  std::string id;         // the platform's file or image key
  std::string mime_type;  // "image/*", ...
  std::string url;        // a locator the channel understands ("feishu://image/<key>")
  std::optional<std::string> filename;
  std::optional<std::int64_t> size;

  boost::json::value to_json() const;
  static Attachment from_json(const boost::json::value& v, const internal::jsonx::Path& path = {});
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct Message {
  std::string id;
  std::string channel;
  std::string sender_id;
  std::string chat_id;
  std::string text;
  std::string message_type = "text";
  std::int32_t timestamp = 0;
  std::optional<std::string> thread_id;
  std::optional<std::string> reply_to_id;
  std::vector<Attachment> attachments;

  // The reply to this message: same chat and thread, `reply_to_id` this message's id, type "text", no
  // attachments; the caller gives the new message's id, channel, sender, text and time.
  Message reply(std::string reply_id, std::string sender, std::string reply_text, std::int64_t now_ms) const;

  boost::json::value to_json() const;
  static Message from_json(const boost::json::value& v, const internal::jsonx::Path& path = {});
  friend bool operator==(const Message&, const Message&) = default;
};

struct ChannelEvent {
  std::string channel;
  std::string account_id;
  std::string event_type;  // "cancel", "force_cancel", "reaction.added", ...
  // A JSON object for the events of this system's channels; a card action carries the platform's event
  // member as it came, whatever JSON value it is.
  boost::json::value data = boost::json::object();
  std::int32_t timestamp = 0;

  boost::json::value to_json() const;
  static ChannelEvent from_json(const boost::json::value& v, const internal::jsonx::Path& path = {});
  friend bool operator==(const ChannelEvent&, const ChannelEvent&) = default;
};

struct SendResult {
  std::string channel;
  std::string message_id;
  std::int64_t timestamp = 0;
  std::string status;  // "sent" or "updated"

  boost::json::value to_json() const;
  static SendResult from_json(const boost::json::value& v, const internal::jsonx::Path& path = {});
  friend bool operator==(const SendResult&, const SendResult&) = default;
};

}  // namespace channel
