/*
 * Converts messages, events, attachments and send results to JSON and back, builds replies, and
 * renders channel errors as plain text, JSON and debug text. The field lists in internal::jsonx
 * drive the record conversions, and the codec macro after them draws on those lists, so a record
 * needs its form before its codec. Errors take a separate route, built by hand from kind, message
 * and optional retry delay.
 */
#include "channel/message.hpp"

#include <array>
#include <boost/json.hpp>
#include <string_view>
#include <tuple>

#include "channel/error.hpp"
#include "internal/jsonx/record.hpp"
#include "platform/text/utf.hpp"

namespace channel {

namespace json = boost::json;
using internal::jsonx::Path;

std::int32_t narrow_time_ms(std::int64_t epoch_ms) {
  // Going through unsigned types keeps exactly the low 32 bits: 1700000000000 leaves 3487918080,
  // which reads as -807049216. The result wraps about every 49.7 days, so two narrowed times can't
  // be compared to tell which is earlier.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(epoch_ms)));
}

Message Message::reply(std::string reply_id, std::string sender, std::string reply_text,
                       std::int64_t now_ms) const {
  // The channel, chat and thread come from this message; a message outside a thread gives a reply
  // without one.
  return Message{.id = std::move(reply_id),
                 .channel = channel,
                 .sender_id = std::move(sender),
                 .chat_id = chat_id,
                 .text = std::move(reply_text),
                 .message_type = "text",
                 .timestamp = narrow_time_ms(now_ms),
                 .thread_id = thread_id,
                 .reply_to_id = id,
                 .attachments = {}};
}

}  // namespace channel

// The records' JSON forms: members in write order, and the order in which a missing member is reported.
namespace internal::jsonx {

JSONX_RECORD_FORM(channel::Attachment, field("id", &R::id), field("mime_type", &R::mime_type),
                  field("url", &R::url), field("filename", &R::filename), field("size", &R::size));
// Only required members are listed; an empty object is reported as lacking "url", while filename
// and size may be absent.
JSONX_MISSING_ORDER(channel::Attachment, "url", "mime_type", "id");

JSONX_RECORD_FORM(channel::Message, field("id", &R::id), field("channel", &R::channel),
                  field("sender_id", &R::sender_id), field("chat_id", &R::chat_id), field("text", &R::text),
                  field("message_type", &R::message_type), field("timestamp", &R::timestamp),
                  field("thread_id", &R::thread_id), field("reply_to_id", &R::reply_to_id),
                  field("attachments", &R::attachments));
// message_type and attachments are required on reading, although the struct gives them usable
// defaults.
JSONX_MISSING_ORDER(channel::Message, "timestamp", "text", "sender_id", "message_type", "id", "chat_id",
                    "channel", "attachments");

JSONX_RECORD_FORM(channel::ChannelEvent, field("channel", &R::channel), field("account_id", &R::account_id),
                  field("event_type", &R::event_type), field("data", &R::data),
                  field("timestamp", &R::timestamp));
JSONX_MISSING_ORDER(channel::ChannelEvent, "timestamp", "event_type", "data", "channel", "account_id");

// This timestamp is a 64-bit member, unlike the 32-bit ones of Message and ChannelEvent.
JSONX_RECORD_FORM(channel::SendResult, field("channel", &R::channel), field("message_id", &R::message_id),
                  field("timestamp", &R::timestamp), field("status", &R::status));
JSONX_MISSING_ORDER(channel::SendResult, "timestamp", "status", "message_id", "channel");

}  // namespace internal::jsonx

namespace channel {

JSONX_RECORD_CODECS(Attachment, Message, ChannelEvent, SendResult)

// ---- errors ----

const char* kind_name(ChannelError::Kind kind) {
  // These words are also the JSON keys written by to_json, so changing one changes the output
  // format.
  switch (kind) {
    case ChannelError::Kind::NotConfigured:
      return "NotConfigured";
    case ChannelError::Kind::ConnectionFailed:
      return "ConnectionFailed";
    case ChannelError::Kind::SendMessageFailed:
      return "SendMessageFailed";
    case ChannelError::Kind::InvalidRecipient:
      return "InvalidRecipient";
    case ChannelError::Kind::RateLimited:
      return "RateLimited";
    case ChannelError::Kind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string ChannelError::display() const {
  // A delay of 1500 turns "slow down" into "slow down (retry after 1500ms)"; a delay held by any
  // other kind isn't shown.
  if (kind_ == Kind::RateLimited && retry_after_ms_)
    return message_ + " (retry after " + std::to_string(*retry_after_ms_) + "ms)";
  return message_;
}

// The kind is the single outer key: {"RateLimited": {"message": "slow down", "retry_after_ms":
// 1500}}. An unknown delay leaves its key out.
json::value ChannelError::to_json() const {
  json::object fields;
  fields["message"] = message_;
  if (kind_ == Kind::RateLimited && retry_after_ms_) fields["retry_after_ms"] = *retry_after_ms_;
  json::object o;
  o[kind_name(kind_)] = std::move(fields);
  return o;
}

std::string ChannelError::debug() const {
  std::string out = std::string(kind_name(kind_)) + " { message: " + platform::utf::debug_quoted(message_);
  // Unlike the JSON form, a rate limit without a delay is still spelled out here, as
  // "retry_after_ms: None".
  if (kind_ == Kind::RateLimited)
    out +=
        ", retry_after_ms: " + (retry_after_ms_ ? "Some(" + std::to_string(*retry_after_ms_) + ")" : "None");
  return out + " }";
}

}  // namespace channel
