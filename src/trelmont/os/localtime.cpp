#include "trelmont/os/localtime.hpp"

#include <sys/time.h>

#include <ctime>
#include <limits>
#include <optional>

namespace trelmont::os {
namespace {

std::optional<std::tm> to_local(std::int64_t seconds) {
  ::tzset();
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

std::optional<std::string> format(std::int64_t seconds, const char* pattern, std::size_t capacity) {
  auto tm = to_local(seconds);
  if (!tm) return std::nullopt;
  std::string buf(capacity, '\0');
  std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &*tm);
  if (n == 0) return std::nullopt;
  buf.resize(n);
  return buf;
}

}  // namespace

std::int64_t unix_seconds() {
  timeval tv{};
  if (::gettimeofday(&tv, nullptr) != 0) return 0;
  return tv.tv_sec;
}

std::string local_rfc3339(std::int64_t seconds) {
  auto text = format(seconds, "%Y-%m-%dT%H:%M:%S%z", 40);
  if (!text) return std::to_string(seconds);
  std::string& s = *text;
  // strftime writes the offset as +hhmm; the RFC 3339 form separates hours and minutes.
  if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) s.insert(s.size() - 2, ":");
  return s;
}

std::string local_date_key(std::int64_t seconds) {
  return format(seconds, "%Y-%m-%d", 16).value_or("1970-01-01");
}

std::string local_month_key(std::int64_t seconds) { return format(seconds, "%Y-%m", 16).value_or("1970-01"); }

namespace {

std::int64_t midnight(std::tm tm, int add_days) {
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += add_days;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace

std::int64_t local_day_start_seconds(std::int64_t seconds) {
  auto tm = to_local(seconds);
  return tm ? midnight(*tm, 0) : seconds;
}

std::int64_t local_next_day_start_seconds(std::int64_t seconds) {
  // The next midnight always lies after the input; anything else is a conversion that failed at the edge of
  // the representable range (mktime's -1).
  if (auto tm = to_local(seconds)) {
    std::int64_t next = midnight(*tm, 1);
    if (next > seconds) return next;
  }
  // One day on, saturating at the largest value instead of overflowing.
  constexpr std::int64_t kDay = 86400;
  return seconds > std::numeric_limits<std::int64_t>::max() - kDay ? std::numeric_limits<std::int64_t>::max()
                                                                   : seconds + kDay;
}

}  // namespace trelmont::os
