/*
 * Both settings share one two-stage lookup that differs only in its key, while the item splitter
 * walks its text by shrinking a view and copies out what it keeps.
 */
#include "job/app/config.hpp"

#include "job/metadata.hpp"

namespace job {

namespace {

std::optional<bool> job_config_bool(const boost::json::value& config, std::string_view key) {
  // The test is on presence, not on truth: a direct false is an answer and hides a true in
  // profile_metadata.
  if (std::optional<bool> direct = metadata_bool_with_step_metadata_option(config, key)) return direct;
  if (const auto* object = config.if_object())
    if (const boost::json::value* profile = object->if_contains("profile_metadata"))
      return metadata_bool_with_step_metadata_option(*profile, key);
  return std::nullopt;
}

}  // namespace

std::optional<bool> disable_waiting_for_input_in_job_config(const boost::json::value& config) {
  return job_config_bool(config, "disable_waiting_for_input");
}

std::optional<bool> best_effort_on_missing_input_in_job_config(const boost::json::value& config) {
  return job_config_bool(config, "best_effort_on_missing_input");
}

std::vector<std::string> waiting_message_items(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    std::size_t end = text.find(';');
    std::string_view piece = trim_job_text(text.substr(0, end));
    if (!piece.empty()) items.emplace_back(piece);
    // The loop must end before the prefix is removed: npos + 1 wraps to 0, so nothing would be
    // dropped and the last piece would repeat forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return items;
}

}  // namespace job
