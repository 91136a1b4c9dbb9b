#include "job/metadata.hpp"

#include <cmath>

namespace job {

namespace {

const boost::json::value* top_level(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const boost::json::value* descending(const boost::json::value& v, std::string_view key) {
  const boost::json::value* current = &v;
  for (;;) {
    const auto* o = current->if_object();
    if (!o) return nullptr;
    if (const auto* member = o->if_contains(key)) return member;
    if (const auto* step = o->if_contains("step_metadata"))
      current = step;
    else if (const auto* meta = o->if_contains("metadata"))
      current = meta;
    else
      return nullptr;
  }
}

std::optional<boost::json::value> copy(const boost::json::value* v) {
  if (!v) return std::nullopt;
  return *v;
}

std::optional<bool> as_bool(const boost::json::value* v) {
  if (v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

std::optional<std::int32_t> as_int(const boost::json::value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double x = v->is_double()  ? v->get_double()
             : v->is_int64() ? static_cast<double>(v->get_int64())
                             : static_cast<double>(v->get_uint64());
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return 2147483647;
  if (x <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(std::trunc(x));
}

std::optional<std::string> trimmed(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = trim_job_text(v->get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string_view trim_job_text(std::string_view text) {
  constexpr std::string_view kSpace = "\t\n\r ";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<boost::json::value> metadata_with_step_metadata(const boost::json::value& v,
                                                              std::string_view key) {
  return copy(descending(v, key));
}
std::optional<boost::json::value> metadata_json_value(const boost::json::value& v, std::string_view key) {
  return copy(top_level(v, key));
}
std::optional<boost::json::value> execution_metadata_value(const boost::json::value& v,
                                                           std::string_view key) {
  return copy(top_level(v, key));
}
bool metadata_has_key(const boost::json::value& v, std::string_view key) {
  return top_level(v, key) != nullptr;
}

std::optional<std::string> metadata_string(const boost::json::value& v, std::string_view key) {
  const auto* member = top_level(v, key);
  if (member && member->is_string()) return std::string(member->get_string());
  return std::nullopt;
}
std::optional<std::string> metadata_string_or(const boost::json::value& v, std::string_view key,
                                              std::optional<std::string> fallback) {
  if (auto s = metadata_string(v, key)) return s;
  return fallback;
}
std::optional<std::string> metadata_string_value(const boost::json::value& v, std::string_view key) {
  return trimmed(descending(v, key));
}

std::vector<std::string> metadata_string_array(const boost::json::value& v, std::string_view key) {
  std::vector<std::string> out;
  const auto* member = top_level(v, key);
  if (!member || !member->is_array()) return out;
  for (const auto& item : member->get_array())
    if (item.is_string()) out.emplace_back(item.get_string());
  return out;
}
std::vector<std::string> metadata_string_array_value(const boost::json::value& v, std::string_view key) {
  std::vector<std::string> out;
  const auto* member = descending(v, key);
  if (!member || !member->is_array()) return out;
  for (const auto& item : member->get_array())
    if (auto s = trimmed(&item)) out.push_back(std::move(*s));
  return out;
}

bool metadata_bool(const boost::json::value& v, std::string_view key, bool fallback) {
  return as_bool(top_level(v, key)).value_or(fallback);
}
bool metadata_bool_or_false(const boost::json::value& v, std::string_view key) {
  return as_bool(top_level(v, key)).value_or(false);
}
bool metadata_bool_with_step_metadata(const boost::json::value& v, std::string_view key, bool fallback) {
  return as_bool(descending(v, key)).value_or(fallback);
}
std::optional<bool> metadata_bool_with_step_metadata_option(const boost::json::value& v,
                                                            std::string_view key) {
  return as_bool(descending(v, key));
}
std::optional<bool> metadata_bool_value(const boost::json::value& v, std::string_view key) {
  return as_bool(descending(v, key));
}

std::optional<std::int32_t> metadata_int(const boost::json::value& v, std::string_view key) {
  return as_int(top_level(v, key));
}
std::optional<std::int32_t> metadata_int_with_step_metadata_option(const boost::json::value& v,
                                                                   std::string_view key) {
  return as_int(descending(v, key));
}
std::optional<std::int32_t> metadata_int_value(const boost::json::value& v, std::string_view key) {
  return as_int(descending(v, key));
}

std::int32_t run_elapsed_ms(const JobRun& run, JobTime now) {
  if (!run.started_at) return 0;
  return job_time_diff(now, *run.started_at);
}

}  // namespace job
