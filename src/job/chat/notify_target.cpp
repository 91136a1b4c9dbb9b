#include "job/chat/notify_target.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace job {

namespace {

constexpr std::int32_t kDefaultHeartbeatMs = 120000;
constexpr std::int32_t kDefaultWarnAfterMs = 300000;

std::int32_t saturated(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(truncated);
}

std::int32_t interval_or(const boost::json::object& notify, std::string_view key, std::int32_t fallback) {
  const auto* value = notify.if_contains(key);
  if (!value) return fallback;
  if (const auto* i = value->if_int64()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(*i, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
  if (const auto* u = value->if_uint64())
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(*u, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
  if (const auto* d = value->if_double()) return saturated(*d);
  return fallback;
}

}  // namespace

std::optional<std::string> notify_string_field(const boost::json::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<JobNotifyTarget> parse_job_notify_target(const boost::json::value& config) {
  const auto* object = config.if_object();
  if (!object) return std::nullopt;
  const auto* notify_value = object->if_contains("notify");
  const auto* notify = notify_value ? notify_value->if_object() : nullptr;
  if (!notify) return std::nullopt;
  auto channel = notify_string_field(notify->if_contains("channel"));
  auto account = notify_string_field(notify->if_contains("account_id"));
  auto to = notify_string_field(notify->if_contains("to"));
  if (!channel || !account || !to) return std::nullopt;
  return JobNotifyTarget{
      .channel_id = std::move(*channel),
      .account_id = std::move(*account),
      .recipient = std::move(*to),
      .thread_id = notify_string_field(notify->if_contains("thread_id")),
      .verbosity = NotificationVerbosity::Normal,
      .heartbeat_interval_ms = interval_or(*notify, "heartbeat_interval_ms", kDefaultHeartbeatMs),
      .warn_after_ms = interval_or(*notify, "warn_after_ms", kDefaultWarnAfterMs)};
}

namespace {

using internal::jsonx::Decoder;
using internal::jsonx::with_key;
using platform::json::DecodeError;

constexpr std::array<const char*, 3> kVerbosityNames{"Off", "Normal", "Verbose"};
constexpr std::string_view kVerbosityType = "NotificationVerbosity";

std::string_view verbosity_tag(const boost::json::value& v, const internal::jsonx::Path& path) {
  const std::string type(kVerbosityType);
  if (const auto* s = v.if_string()) return *s;
  if (const auto* a = v.if_array()) {
    if (a->empty()) throw DecodeError("Missing tag in array[0] when derserializing " + type, path);
    if (const auto* s = (*a)[0].if_string()) return *s;
    throw DecodeError("Expected string tag at array[0] when derserializing " + type, path);
  }
  throw DecodeError("Expected string or array for tag in enum when derserializing " + type, path);
}

}  // namespace

const char* notification_verbosity_name(NotificationVerbosity verbosity) {
  return kVerbosityNames.at(static_cast<std::size_t>(verbosity));
}

boost::json::value notification_verbosity_to_json(NotificationVerbosity verbosity) {
  return boost::json::string(notification_verbosity_name(verbosity));
}

NotificationVerbosity notification_verbosity_from_json(const boost::json::value& v,
                                                       const internal::jsonx::Path& path) {
  const std::string_view tag = verbosity_tag(v, path);
  for (std::size_t i = 0; i < kVerbosityNames.size(); ++i)
    if (tag == kVerbosityNames.at(i)) return static_cast<NotificationVerbosity>(i);
  throw DecodeError(
      "Unknown enum constructor " + std::string(tag) + " when deserializing " + std::string(kVerbosityType),
      path);
}

boost::json::value JobNotificationPreference::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["channel_id"] = channel_id;
  o["account_id"] = account_id;
  o["recipient"] = recipient;
  if (thread_id) o["thread_id"] = *thread_id;
  o["verbosity"] = notification_verbosity_to_json(verbosity);
  if (heartbeat_interval_ms) o["heartbeat_interval_ms"] = *heartbeat_interval_ms;
  if (warn_after_ms) o["warn_after_ms"] = *warn_after_ms;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

JobNotificationPreference JobNotificationPreference::from_json(const boost::json::value& v,
                                                               const internal::jsonx::Path& path) {
  const auto* object = v.if_object();
  if (!object) throw DecodeError(platform::json::expected_object(type_name), path);
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* x = object->if_contains(key);
    if (!x) return std::nullopt;
    return Decoder<std::string>::decode(*x, with_key(path, key));
  };
  const auto number = [&](std::string_view key) -> std::optional<std::int32_t> {
    const auto* x = object->if_contains(key);
    if (!x) return std::nullopt;
    return Decoder<std::int32_t>::decode(*x, with_key(path, key));
  };
  JobNotificationPreference out;
  auto id = text("id");
  auto channel_id = text("channel_id");
  auto account_id = text("account_id");
  auto recipient = text("recipient");
  out.thread_id = text("thread_id");
  std::optional<NotificationVerbosity> verbosity;
  if (const auto* x = object->if_contains("verbosity"))
    verbosity = notification_verbosity_from_json(*x, with_key(path, "verbosity"));
  out.heartbeat_interval_ms = number("heartbeat_interval_ms");
  out.warn_after_ms = number("warn_after_ms");
  auto created_at = number("created_at");
  auto updated_at = number("updated_at");
  const auto missing = [&](std::string_view key) {
    return DecodeError(platform::json::missing_field(key), path);
  };
  if (!verbosity) throw missing("verbosity");
  if (!updated_at) throw missing("updated_at");
  if (!recipient) throw missing("recipient");
  if (!id) throw missing("id");
  if (!created_at) throw missing("created_at");
  if (!channel_id) throw missing("channel_id");
  if (!account_id) throw missing("account_id");
  out.id = std::move(*id);
  out.channel_id = std::move(*channel_id);
  out.account_id = std::move(*account_id);
  out.recipient = std::move(*recipient);
  out.verbosity = *verbosity;
  out.created_at = *created_at;
  out.updated_at = *updated_at;
  return out;
}

}  // namespace job
