#pragma once
// Where a job's notifications go, as its configuration's "notify" object names it, and the stored
// preference of one chat scope (how much a job tells that chat), kept in notification_preferences.json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace job {

enum class NotificationVerbosity : std::uint8_t { Off, Normal, Verbose };

// JSON: the case name as a string. Reading takes a string or an array whose first element is one, named
// exactly; errors "Missing tag in array[0] when derserializing NotificationVerbosity", "Expected string tag
// at array[0] ...", "Expected string or array for tag in enum ...", "Unknown enum constructor <name> when
// deserializing NotificationVerbosity".
const char* notification_verbosity_name(NotificationVerbosity verbosity);
boost::json::value notification_verbosity_to_json(NotificationVerbosity verbosity);
NotificationVerbosity notification_verbosity_from_json(const boost::json::value& v,
                                                       const internal::jsonx::Path& path = {});

// The preference of one chat scope; its id is notification_preference_id of the scope.
struct JobNotificationPreference {
  static constexpr std::string_view type_name = "JobNotificationPreference";

  std::string id;
  std::string channel_id;
  std::string account_id;
  std::string recipient;
  std::optional<std::string> thread_id;
  NotificationVerbosity verbosity = NotificationVerbosity::Normal;
  std::optional<std::int32_t> heartbeat_interval_ms;
  std::optional<std::int32_t> warn_after_ms;
  JobTime created_at = 0;
  JobTime updated_at = 0;

  // Keys in field order; absent optional fields left out.
  boost::json::value to_json() const;
  // Present keys decoded in field order (a present optional key must hold its type, null refused), then
  // the required keys, the first missing in the order verbosity, updated_at, recipient, id, created_at,
  // channel_id, account_id. Unknown keys are ignored.
  static JobNotificationPreference from_json(const boost::json::value& v,
                                             const internal::jsonx::Path& path = {});
  friend bool operator==(const JobNotificationPreference&, const JobNotificationPreference&) = default;
};
// The key of a preference in the job store.
inline std::string store_key(const JobNotificationPreference& p) { return p.id; }

// The resolved destination of one job's notifications; never stored.
struct JobNotifyTarget {
  std::string channel_id;
  std::string account_id;
  std::string recipient;
  std::optional<std::string> thread_id;
  NotificationVerbosity verbosity = NotificationVerbosity::Normal;
  std::int32_t heartbeat_interval_ms = 120000;
  std::int32_t warn_after_ms = 300000;
  friend bool operator==(const JobNotifyTarget&, const JobNotifyTarget&) = default;
};

// The text of a JSON string; nothing for any other value or none.
std::optional<std::string> notify_string_field(const boost::json::value* value);
// From config.notify: "channel", "account_id" and "to" must be strings (else no target), "thread_id" when a
// string, the two intervals from JSON numbers (truncated, saturated to 32 bits, NaN 0) or their defaults;
// verbosity Normal. Never fails.
std::optional<JobNotifyTarget> parse_job_notify_target(const boost::json::value& config);

}  // namespace job
