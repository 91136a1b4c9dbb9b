// Notification preference records as read from notification_preferences.json. A record that decodes
// encodes to JSON that decodes to a record with the same JSON form.

#include <cstddef>
#include <cstdint>

#include "fuzz.hpp"
#include "job/chat/notify_target.hpp"
#include "platform/json.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::json::value v;
  try {
    v = platform::json::parse(fuzz::text_of(data, size));
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  fuzz::check_record_round_trip<job::JobNotificationPreference>(v);
  return 0;
}
