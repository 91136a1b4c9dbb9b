/*
 * Reads a job's notification target from its configuration and converts stored chat preferences to
 * and from JSON. The two sides differ in strictness: target parsing answers bad input with no
 * target or a default, while the preference decoder reports errors. One word table serves both
 * directions of the verbosity conversion, and the record form refers to those functions by their
 * header declarations, ahead of their definitions below.
 */
#include "job/chat/notify_target.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "internal/jsonx/record.hpp"

// A notification preference's JSON form, members in write order; `missing_order` is the order in which a
// missing required member is reported.
namespace internal::jsonx {

JSONX_RECORD_FORM(
    job::JobNotificationPreference, field("id", &R::id), field("channel_id", &R::channel_id),
    field("account_id", &R::account_id), field("recipient", &R::recipient), field("thread_id", &R::thread_id),
    field<Via<job::notification_verbosity_to_json, job::notification_verbosity_from_json>>("verbosity",
                                                                                           &R::verbosity),
    field("heartbeat_interval_ms", &R::heartbeat_interval_ms), field("warn_after_ms", &R::warn_after_ms),
    field("created_at", &R::created_at), field("updated_at", &R::updated_at));
// The thread and the two intervals are missing from this list because they are optional. A new
// required member belongs both here and in the form above.
JSONX_MISSING_ORDER(job::JobNotificationPreference, "verbosity", "updated_at", "recipient", "id",
                    "created_at", "channel_id", "account_id");

}  // namespace internal::jsonx

namespace job {

namespace {

// Repeated as member defaults of JobNotifyTarget; keep the two in step.
constexpr std::int32_t kDefaultHeartbeatMs = 120000;
constexpr std::int32_t kDefaultWarnAfterMs = 300000;

// Casting a double outside the target range is undefined behaviour, so the limits are checked
// first. NaN needs its own test because it compares false with both limits and would reach the
// cast. For example 1500.9 gives 1500 and 3e9 gives 2147483647.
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
  // Boost.JSON holds a number as int64, uint64 or double, so the three kinds are tried in turn.
  // 3000000000 arrives here and becomes 2147483647; zero and negative values pass unchanged.
  if (const auto* i = value->if_int64()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(*i, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }
  // The parser picks uint64 just for integers too large for int64, so a parsed value that gets
  // here ends at the 32-bit maximum.
  if (const auto* u = value->if_uint64())
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(*u, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
  if (const auto* d = value->if_double()) return saturated(*d);
  // A key with a string, null or other non-number counts as if it were absent.
  return fallback;
}

}  // namespace

std::optional<std::string> notify_string_field(const boost::json::value* value) {
  // An empty string is still a string and is returned as such, not as nothing.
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
  // A wrong type in one of the three drops the target entirely, whereas a wrong thread_id merely
  // leaves the thread unset.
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

// The verbosity words; the decoder's texts are the system's established output.
constexpr std::array<std::pair<std::string_view, NotificationVerbosity>, 3> kVerbosities = {
    {{"Off", NotificationVerbosity::Off},
     {"Normal", NotificationVerbosity::Normal},
     {"Verbose", NotificationVerbosity::Verbose}}};

}  // namespace

const char* notification_verbosity_name(NotificationVerbosity verbosity) {
  // The table's words are string literals, so the view's data ends with a null character and can
  // serve as a C string.
  return internal::jsonx::enum_word(verbosity, kVerbosities).data();
}

boost::json::value notification_verbosity_to_json(NotificationVerbosity verbosity) {
  return boost::json::string(notification_verbosity_name(verbosity));
}

NotificationVerbosity notification_verbosity_from_json(const boost::json::value& v,
                                                       const internal::jsonx::Path& path) {
  return internal::jsonx::enum_from_words(v, path, "NotificationVerbosity", kVerbosities);
}

JSONX_RECORD_CODECS(JobNotificationPreference)

}  // namespace job
