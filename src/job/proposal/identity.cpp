/*
 * Turns stored job times into readable text and builds proposal ids from them. The restored
 * milliseconds become local seconds, then a day count and a second of the day, and integer
 * arithmetic makes a date of the day count. The compact form is picked out of that text rather
 * than computed again, and an id joins it with a slug of the source and a suffix of the seed.
 * Functions ending in `_at` take the current time as an argument; their counterparts read the
 * clock.
 */
#include "job/proposal/identity.hpp"

#include <cstdio>

#include "platform/text/utf.hpp"

namespace job {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds towards zero, which puts times before 1970 on the right
// day: -1 second belongs to day -1, not day 0. The correction applies only when there is a
// remainder and the signs differ.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
  // Moves the start of the count to 1 March of year 0, so that a leap day falls at the end of its
  // counted year.
  days += 719468;
  // The calendar repeats after 400 years, or 146097 days. Rounding down keeps `doe` in 0..146096
  // for early dates too, so the cast to unsigned is valid.
  const std::int64_t era = floor_div(days, 146097);
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365, which keeps the year of the era in 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 (1970-01-01) has `doy` 306, which gives `mp` 10, `d` 1 and
  // `m` 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the counted year, so they belong to the next calendar year: day 0
  // has `y` 1969 and becomes 1970.
  return {m <= 2 ? y + 1 : y, m, d};
}

}  // namespace

DisplayZone display_zone() { return {"Asia/Shanghai", 28800, "+08:00"}; }

std::string formatted_timestamp_at(JobTime stored, std::int64_t now_ms) {
  const DisplayZone zone = display_zone();
  const std::int64_t ms = unwrapped_epoch_ms_near(stored, now_ms);
  // The offset is added before the split into days, so both date and time are local.
  const std::int64_t local = ms / 1000 + zone.offset_seconds;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const std::int64_t of_day = local - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  if (date.year < -9999 || date.year > 9999) return std::to_string(stored);
  char buffer[48];
  // The sign is written apart so that the padding applies to the digits alone: year -5 reads
  // -0005.
  const char* sign = date.year < 0 ? "-" : "";
  // The offset text goes out with an explicit length, since a string_view need not end in a null
  // character.
  std::snprintf(buffer, sizeof buffer, "%s%04lld-%02u-%02uT%02lld:%02lld:%02lld %.*s", sign,
                static_cast<long long>(date.year < 0 ? -date.year : date.year), date.month, date.day,
                static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                static_cast<long long>(of_day % 60), static_cast<int>(zone.offset_text.size()),
                zone.offset_text.data());
  return buffer;
}

std::string formatted_timestamp_or_fallback(JobTime stored) {
  return formatted_timestamp_at(stored, epoch_ms_now());
}

std::string format_job_timestamp(JobTime stored) { return formatted_timestamp_or_fallback(stored); }

std::string definition_created_at_label(const JobDefinition& definition) {
  return formatted_timestamp_or_fallback(definition.created_at);
}

std::string compact_timestamp_at(JobTime stored, std::int64_t now_ms) {
  const std::string text = formatted_timestamp_at(stored, now_ms);
  std::string out;
  int digits = 0;
  // Stops at the 14th digit, before those of the zone offset. The `T` after eight digits becomes
  // the dash: "2024-12-19T08:24:50 +08:00" gives "20241219-082450".
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += c;
      if (++digits == 14) break;
    } else if ((c == ' ' || c == 'T') && out.size() == 8) {
      out += '-';
    }
  }
  // The decimal fallback has no `T` and too few digits to reach 15 characters, so it is returned
  // as the plain number.
  if (out.size() < 15) return std::to_string(stored);
  return out.substr(0, 15);
}

std::string compact_timestamp(JobTime stored) { return compact_timestamp_at(stored, epoch_ms_now()); }

std::string slugify_id_segment(std::string_view text, std::size_t word_limit, std::size_t char_limit) {
  std::string out;
  std::size_t chars = 0;
  std::size_t words = 0;
  // Starting as if a dash had just been written keeps leading punctuation from adding one.
  bool last_dash = true;
  auto dash = [&] {
    if (!last_dash && chars < char_limit) {
      out += '-';
      ++chars;
    }
    last_dash = true;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    // Only a space parts words. A tab inside a piece turns into a dash, so "a\tb c" is two words.
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = platform::utf::trim_blanks(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (words >= word_limit || chars >= char_limit) break;
    for (char raw : piece) {
      char c = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        if (chars >= char_limit) break;
        out += c;
        last_dash = false;
        ++chars;
      } else {
        dash();
      }
    }
    dash();
    // A piece counts as a word even if none of its characters was kept.
    ++words;
  }
  std::string_view slug = out;
  while (!slug.empty() && slug.front() == '-') slug.remove_prefix(1);
  while (!slug.empty() && slug.back() == '-') slug.remove_suffix(1);
  slug = platform::utf::trim_blanks(slug);
  return slug.empty() ? std::string("job") : std::string(slug);
}

std::string short_id_suffix(std::string_view seed, std::size_t count) {
  std::string out;
  for (char raw : seed) {
    if (out.size() >= count) break;
    char c = raw >= 'A' && raw <= 'Z' ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out.empty() ? std::string("job") : out;
}

std::string human_readable_proposal_id_at(std::string_view source, JobTime created_at, std::string_view seed,
                                          std::int64_t now_ms) {
  return compact_timestamp_at(created_at, now_ms) + "-" + slugify_id_segment(source, 5, 32) + "-" +
         short_id_suffix(seed, 6);
}

std::string human_readable_proposal_id(std::string_view source, JobTime created_at, std::string_view seed) {
  return human_readable_proposal_id_at(source, created_at, seed, epoch_ms_now());
}

std::string compact_title(std::string_view text) {
  auto trimmed = platform::utf::trim_blanks(text);
  // 69 units plus three dots fill the limit of 72 exactly.
  if (platform::utf::utf16_length(trimmed) <= 72) return std::string(trimmed);
  std::string out(platform::utf::truncate_utf16(trimmed, 69));
  out += "...";
  return out;
}

boost::json::object merge_json_metadata(const boost::json::value& first, const boost::json::value& second) {
  boost::json::object out;
  if (const auto* a = first.if_object())
    for (const auto& [key, value] : *a) out[key] = value;
  if (const auto* b = second.if_object())
    for (const auto& [key, value] : *b) out[key] = value;
  return out;
}

}  // namespace job
