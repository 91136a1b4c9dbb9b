/*
 * Turns chat words into verbosities, keys stored preferences by chat scope, and lays a stored
 * preference over the target that a job's configuration names. Saving and resolving build the key
 * with the same function, so both must pass the scope's parts in the same form for a preference to
 * be found again. Resolving only reads the store and starts from the configuration on each call,
 * so a saved change shows in the next resolved target.
 */
#include "job/chat/notify_preferences.hpp"

#include "internal/text/text.hpp"
#include "job/metadata.hpp"
#include "job/store/store.hpp"

namespace job {

std::optional<NotificationVerbosity> parse_notification_verbosity(std::string_view word) {
  // The whole word must match after trimming and lowering: " Verbose \t" is accepted, "very
  // verbose" is not.
  const std::string lowered = internal::text::ascii_lower(trim_job_text(word));
  if (lowered == "off" || lowered == "mute" || lowered == "silent") return NotificationVerbosity::Off;
  if (lowered == "normal" || lowered == "default") return NotificationVerbosity::Normal;
  if (lowered == "verbose" || lowered == "full") return NotificationVerbosity::Verbose;
  return std::nullopt;
}

std::string notification_preference_id(std::string_view channel_id, std::string_view account_id,
                                       std::string_view recipient,
                                       const std::optional<std::string>& thread_id) {
  std::string id = std::string(channel_id) + ":" + std::string(account_id) + ":" + std::string(recipient);
  // A thread that is present but empty still adds the colon, giving an id different from that of
  // no thread.
  if (thread_id) id += ":" + *thread_id;
  return id;
}

// The store is a reference: callers await the save in the statement that names the store.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<JobNotificationPreference> save_job_notification_preference(
    SystemStore& store, std::string channel_id, std::string account_id, std::string recipient,
    std::optional<std::string> thread_id, NotificationVerbosity verbosity, JobTime now,
    std::optional<std::int32_t> heartbeat_interval_ms, std::optional<std::int32_t> warn_after_ms) {
  JobNotificationPreference preference;
  // The id has to be built before the moves below empty its parts.
  preference.id = notification_preference_id(channel_id, account_id, recipient, thread_id);
  const auto existing = store.get_notification_preference(preference.id);
  preference.channel_id = std::move(channel_id);
  preference.account_id = std::move(account_id);
  preference.recipient = std::move(recipient);
  preference.thread_id = std::move(thread_id);
  preference.verbosity = verbosity;
  // Intervals are replaced, not merged: saving without them drops those saved earlier.
  preference.heartbeat_interval_ms = heartbeat_interval_ms;
  preference.warn_after_ms = warn_after_ms;
  // Saved at 100 and again at 250, a scope keeps created_at 100 and gets updated_at 250.
  preference.created_at = existing ? existing->created_at : now;
  preference.updated_at = now;
  co_await store.save_notification_preference(preference);
  co_return preference;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::string render_job_notify_updated(NotificationVerbosity verbosity) {
  return "Job notifications set to \"" + std::string(notification_verbosity_name(verbosity)) +
         "\" for this chat scope.";
}

std::optional<JobNotifyTarget> resolve_job_notify_target(const SystemStore& store,
                                                         const JobDefinition& definition) {
  auto target = parse_job_notify_target(definition.config);
  if (!target) return std::nullopt;
  const auto preference = store.get_notification_preference(notification_preference_id(
      target->channel_id, target->account_id, target->recipient, target->thread_id));
  if (!preference) return target;
  target->verbosity = preference->verbosity;
  // An absent interval leaves the configured one: 1500 stays 1500 unless the preference holds,
  // say, 60000.
  if (preference->heartbeat_interval_ms) target->heartbeat_interval_ms = *preference->heartbeat_interval_ms;
  if (preference->warn_after_ms) target->warn_after_ms = *preference->warn_after_ms;
  return target;
}

}  // namespace job
