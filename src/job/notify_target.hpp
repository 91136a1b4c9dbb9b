#pragma once
// Where a job's notifications go, as its configuration's "notify" object names it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace job {

enum class NotificationVerbosity : std::uint8_t { Off, Normal, Verbose };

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
