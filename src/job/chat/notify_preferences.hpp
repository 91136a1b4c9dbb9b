#pragma once
// Notification preferences of chat scopes and the resolved notify target of a job: the "/job-notify"
// verbosity words, the preference id of a scope, saving a preference, and combining a job's "notify"
// configuration with the preference of its chat.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "job/chat/notify_target.hpp"
#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

// "off", "mute", "silent"; "normal", "default"; "verbose", "full" (trimmed, ASCII case ignored); else none.
std::optional<NotificationVerbosity> parse_notification_verbosity(std::string_view word);
// "<channel>:<account>:<recipient>" and ":<thread>" when there is one; parts used as given.
std::string notification_preference_id(std::string_view channel_id, std::string_view account_id,
                                       std::string_view recipient,
                                       const std::optional<std::string>& thread_id);
// Stores the scope's preference (created_at kept from an earlier one, updated_at `now`; absent intervals
// stored absent) and returns it. Raises the store's failure.
platform::Task<JobNotificationPreference> save_job_notification_preference(
    SystemStore& store, std::string channel_id, std::string account_id, std::string recipient,
    std::optional<std::string> thread_id, NotificationVerbosity verbosity, JobTime now,
    std::optional<std::int32_t> heartbeat_interval_ms = std::nullopt,
    std::optional<std::int32_t> warn_after_ms = std::nullopt);
// "Job notifications set to \"<Verbosity>\" for this chat scope."
std::string render_job_notify_updated(NotificationVerbosity verbosity);
// The usage reply of a word that is no verbosity.
inline constexpr std::string_view kJobNotifyUsage = "Usage: /job-notify <off|normal|verbose>";
// The configuration's target with the verbosity and the stored intervals of its scope's preference; none
// when the configuration names no target.
std::optional<JobNotifyTarget> resolve_job_notify_target(const SystemStore& store,
                                                         const JobDefinition& definition);

}  // namespace job
