#pragma once
// Local-time texts and day boundaries. Each re-reads the time-zone settings, never fails and returns ASCII.
// `seconds` counts seconds since the Unix epoch.

#include <cstdint>
#include <string>

namespace trelmont::os {

// The current time in whole seconds; 0 when the clock cannot be read.
std::int64_t unix_seconds();
// Local date and time with its offset, "2024-05-01T20:00:00+08:00"; the seconds in decimal when the
// conversion fails.
std::string local_rfc3339(std::int64_t seconds);
// "2024-05-01"; "1970-01-01" when the conversion fails.
std::string local_date_key(std::int64_t seconds);
// "2024-05"; "1970-01" when the conversion fails.
std::string local_month_key(std::int64_t seconds);
// Local midnight at the start of that day (the input itself when the conversion fails).
std::int64_t local_day_start_seconds(std::int64_t seconds);
// Local midnight at the start of the next day (input + 86400 when the conversion fails, saturating at
// INT64_MAX).
std::int64_t local_next_day_start_seconds(std::int64_t seconds);

}  // namespace trelmont::os
