#include "channel/message.hpp"

#include <boost/json.hpp>

#include "channel/error.hpp"
#include "internal/jsonx/record_reader.hpp"
#include "platform/utf.hpp"

namespace channel {

namespace json = boost::json;
using internal::jsonx::Path;
using internal::jsonx::RecordReader;

std::int32_t narrow_time_ms(std::int64_t epoch_ms) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(epoch_ms)));
}

Message Message::reply(std::string reply_id, std::string sender, std::string reply_text,
                       std::int64_t now_ms) const {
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

json::value Attachment::to_json() const {
  json::object o;
  o["id"] = id;
  o["mime_type"] = mime_type;
  o["url"] = url;
  if (filename) o["filename"] = *filename;
  if (size) o["size"] = *size;
  return o;
}

Attachment Attachment::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "Attachment");
  auto id = r.get<std::string>("id");
  auto mime_type = r.get<std::string>("mime_type");
  auto url = r.get<std::string>("url");
  auto filename = r.get<std::string>("filename");
  auto size = r.get<std::int64_t>("size");
  r.require({"url", "mime_type", "id"});
  return Attachment{*id, *mime_type, *url, filename, size};
}

json::value Message::to_json() const {
  json::object o;
  o["id"] = id;
  o["channel"] = channel;
  o["sender_id"] = sender_id;
  o["chat_id"] = chat_id;
  o["text"] = text;
  o["message_type"] = message_type;
  o["timestamp"] = timestamp;
  if (thread_id) o["thread_id"] = *thread_id;
  if (reply_to_id) o["reply_to_id"] = *reply_to_id;
  json::array items;
  for (const auto& a : attachments) items.push_back(a.to_json());
  o["attachments"] = std::move(items);
  return o;
}

Message Message::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "Message");
  Message m;
  auto id = r.get<std::string>("id");
  auto chan = r.get<std::string>("channel");
  auto sender = r.get<std::string>("sender_id");
  auto chat = r.get<std::string>("chat_id");
  auto text = r.get<std::string>("text");
  auto type = r.get<std::string>("message_type");
  auto timestamp = r.get<std::int32_t>("timestamp");
  m.thread_id = r.get<std::string>("thread_id");
  m.reply_to_id = r.get<std::string>("reply_to_id");
  if (const auto* items = r.object().if_contains("attachments")) {
    Path at = internal::jsonx::with_key(path, "attachments");
    if (!items->is_array())
      throw platform::json::DecodeError(std::string(platform::json::kExpectedArray), at);
    for (std::size_t i = 0; i < items->get_array().size(); ++i) {
      Path item = at;
      item.emplace_back(i);
      m.attachments.push_back(Attachment::from_json(items->get_array()[i], item));
    }
  }
  r.require({"timestamp", "text", "sender_id", "message_type", "id", "chat_id", "channel", "attachments"});
  m.id = std::move(*id);
  m.channel = std::move(*chan);
  m.sender_id = std::move(*sender);
  m.chat_id = std::move(*chat);
  m.text = std::move(*text);
  m.message_type = std::move(*type);
  m.timestamp = *timestamp;
  return m;
}

json::value ChannelEvent::to_json() const {
  json::object o;
  o["channel"] = channel;
  o["account_id"] = account_id;
  o["event_type"] = event_type;
  o["data"] = data;
  o["timestamp"] = timestamp;
  return o;
}

ChannelEvent ChannelEvent::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "ChannelEvent");
  auto chan = r.get<std::string>("channel");
  auto account = r.get<std::string>("account_id");
  auto type = r.get<std::string>("event_type");
  auto data = r.get<json::value>("data");
  auto timestamp = r.get<std::int32_t>("timestamp");
  r.require({"timestamp", "event_type", "data", "channel", "account_id"});
  return ChannelEvent{*chan, *account, *type, json::value(*data, json::storage_ptr()), *timestamp};
}

json::value SendResult::to_json() const {
  json::object o;
  o["channel"] = channel;
  o["message_id"] = message_id;
  o["timestamp"] = timestamp;
  o["status"] = status;
  return o;
}

SendResult SendResult::from_json(const json::value& v, const Path& path) {
  RecordReader r(v, path, "SendResult");
  auto chan = r.get<std::string>("channel");
  auto id = r.get<std::string>("message_id");
  auto timestamp = r.get<std::int64_t>("timestamp");
  auto status = r.get<std::string>("status");
  r.require({"timestamp", "status", "message_id", "channel"});
  return SendResult{*chan, *id, *timestamp, *status};
}

// ---- errors ----

const char* kind_name(ChannelError::Kind kind) {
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
  if (kind_ == Kind::RateLimited && retry_after_ms_)
    return message_ + " (retry after " + std::to_string(*retry_after_ms_) + "ms)";
  return message_;
}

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
  if (kind_ == Kind::RateLimited)
    out +=
        ", retry_after_ms: " + (retry_after_ms_ ? "Some(" + std::to_string(*retry_after_ms_) + ")" : "None");
  return out + " }";
}

}  // namespace channel
