#pragma once
// Accessors for the free-form settings ("metadata") that job definitions, workflow steps, compiled step
// configurations, analysis requests and provider-task definitions carry as JSON objects. They never change
// the value and never fail: a missing or ill-typed member gives the accessor's absent result.
//
// Two lookups:
// - top level: the member `key` of the value when it is an object;
// - descending (metadata_with_step_metadata): at each level the key itself (any kind, JSON null included,
//   stops the descent), else the member "step_metadata", else the member "metadata"; a level that is not an
//   object gives absent.
// Number rule: a JSON number as a double, NaN 0, saturated to the signed 32-bit range, truncated toward zero;
// a string of digits is not a number. Trimming removes TAB, LF, CR and space at both ends only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/records.hpp"
#include "platform/json/value.hpp"

namespace job {

std::optional<boost::json::value> metadata_with_step_metadata(const boost::json::value& v,
                                                              std::string_view key);
std::optional<boost::json::value> metadata_json_value(const boost::json::value& v, std::string_view key);
std::optional<boost::json::value> execution_metadata_value(const boost::json::value& v, std::string_view key);
bool metadata_has_key(const boost::json::value& v, std::string_view key);

// Top level, exactly as stored (not trimmed, empty kept).
std::optional<std::string> metadata_string(const boost::json::value& v, std::string_view key);
std::optional<std::string> metadata_string_or(const boost::json::value& v, std::string_view key,
                                              std::optional<std::string> fallback);
// Descending, trimmed; absent when empty after trimming.
std::optional<std::string> metadata_string_value(const boost::json::value& v, std::string_view key);
// Top level: the string elements as stored, others skipped.
std::vector<std::string> metadata_string_array(const boost::json::value& v, std::string_view key);
// Descending: the string elements trimmed, empty ones dropped.
std::vector<std::string> metadata_string_array_value(const boost::json::value& v, std::string_view key);

bool metadata_bool(const boost::json::value& v, std::string_view key, bool fallback);
bool metadata_bool_or_false(const boost::json::value& v, std::string_view key);
bool metadata_bool_with_step_metadata(const boost::json::value& v, std::string_view key, bool fallback);
std::optional<bool> metadata_bool_with_step_metadata_option(const boost::json::value& v,
                                                            std::string_view key);
std::optional<bool> metadata_bool_value(const boost::json::value& v, std::string_view key);

std::optional<std::int32_t> metadata_int(const boost::json::value& v, std::string_view key);
std::optional<std::int32_t> metadata_int_with_step_metadata_option(const boost::json::value& v,
                                                                   std::string_view key);
std::optional<std::int32_t> metadata_int_value(const boost::json::value& v, std::string_view key);

// The running time of a run: 0 without started_at, else now - started_at modulo 2^32 read as signed (exact
// below 2^31 ms, also across a wrap of the 32-bit clock). finished_at is not looked at.
std::int32_t run_elapsed_ms(const JobRun& run, JobTime now);

// Removes TAB, LF, CR and space from both ends.
std::string_view trim_job_text(std::string_view text);

}  // namespace job
