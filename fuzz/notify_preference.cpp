// Notification preference records as read from notification_preferences.json. A record that decodes
// encodes to JSON that decodes to a record with the same JSON form.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "job/chat/notify_target.hpp"
#include "platform/json/value.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = fuzz::json_of(data, size);
  if (!parsed) return 0;
  const platform::json::value& v = *parsed;
  fuzz::check_record_round_trip<job::JobNotificationPreference>(v);
  return 0;
}
