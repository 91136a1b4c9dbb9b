#pragma once
// Readable proposal ids, short titles and the display of job times. Job times are shown in the fixed
// zone UTC+8 by plain arithmetic (no time-zone database), after restoring the stored 32-bit value to the
// full time nearest to now; a stored time more than about 24.8 days from now comes back shifted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace job {

// The fixed zone job times are shown in. Built by arithmetic, so the UTC stand-in ("Z") is never needed.
struct DisplayZone {
  std::string_view id;           // "Asia/Shanghai"
  std::int32_t offset_seconds;   // 28800, no daylight saving time
  std::string_view offset_text;  // "+08:00"
  friend bool operator==(const DisplayZone&, const DisplayZone&) = default;
};
DisplayZone display_zone();

// "YYYY-MM-DDTHH:MM:SS +08:00" of a stored time restored near `now_ms`; the decimal stored value when the
// year falls outside -9999..9999.
std::string formatted_timestamp_at(JobTime stored, std::int64_t now_ms);
// The same, near the current wall-clock time.
std::string formatted_timestamp_or_fallback(JobTime stored);
std::string format_job_timestamp(JobTime stored);
// The displayed creation time of a job definition.
std::string definition_created_at_label(const JobDefinition& definition);

// YYYYMMDD-HHMMSS of the displayed time, or the decimal stored value.
std::string compact_timestamp_at(JobTime stored, std::int64_t now_ms);
std::string compact_timestamp(JobTime stored);
// At most `word_limit` words, lower-case ASCII letters and digits, other runs as one "-"; "job" when empty.
std::string slugify_id_segment(std::string_view text, std::size_t word_limit, std::size_t char_limit);
// The first `count` ASCII letters (lowered) and digits of the seed; "job" when none.
std::string short_id_suffix(std::string_view seed, std::size_t count);
// "<timestamp>-<slug of 5 words, 32 units>-<6-unit suffix>".
std::string human_readable_proposal_id_at(std::string_view source, JobTime created_at, std::string_view seed,
                                          std::int64_t now_ms);
std::string human_readable_proposal_id(std::string_view source, JobTime created_at, std::string_view seed);
// Trimmed; longer than 72 UTF-16 code units becomes 69 (or 68, never half a surrogate pair) plus "...".
std::string compact_title(std::string_view text);

// A new object: the members of `first` (when an object) in order, then those of `second` (when an object);
// a member of `second` whose name `first` has replaces that value in place. Shallow.
boost::json::object merge_json_metadata(const boost::json::value& first, const boost::json::value& second);

}  // namespace job
