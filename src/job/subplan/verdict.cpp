#include "job/subplan/verdict.hpp"

#include <exception>
#include <unordered_set>
#include <utility>

#include "job/analysis/model.hpp"
#include "job/analysis/resume.hpp"
#include "job/analysis/text.hpp"
#include "job/metadata.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace job {

namespace json = boost::json;

namespace {

// The whole trimmed text as one JSON object; none for anything else (never raises).
std::optional<json::object> whole_text_object(std::string_view text) {
  std::string_view trimmed = trim_job_text(text);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  try {
    json::value parsed = platform::json::parse(trimmed);
    if (!parsed.is_object()) return std::nullopt;
    return std::move(parsed.as_object());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> adaptive_json_string_field(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  std::string_view trimmed = trim_job_text(member->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::vector<std::string>> adaptive_json_string_array_field(const json::object& object,
                                                                         std::string_view key) {
  const json::value* member = object.if_contains(key);
  if (!member || !member->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const json::value& element : member->get_array()) {
    if (!element.is_string()) continue;
    std::string_view trimmed = trim_job_text(element.get_string());
    if (!trimmed.empty()) items.emplace_back(trimmed);
  }
  if (items.empty()) return std::nullopt;
  return items;
}

std::optional<AdaptiveSubstepPayload> parse_adaptive_substep(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::object& object = value.get_object();
  std::optional<std::string> title = adaptive_json_string_field(object, "title");
  if (!title) return std::nullopt;
  std::optional<std::string> prompt = adaptive_json_string_field(object, "prompt");
  return AdaptiveSubstepPayload{.title = *title,
                                .prompt = prompt ? std::move(*prompt) : *title,
                                .kind = adaptive_json_string_field(object, "kind")};
}

std::optional<std::vector<AdaptiveSubstepPayload>> adaptive_json_substeps_field(const json::object& object,
                                                                                std::string_view key) {
  const json::value* member = object.if_contains(key);
  if (!member || !member->is_array()) return std::nullopt;
  std::vector<AdaptiveSubstepPayload> substeps;
  for (const json::value& element : member->get_array())
    if (std::optional<AdaptiveSubstepPayload> substep = parse_adaptive_substep(element))
      substeps.push_back(std::move(*substep));
  if (substeps.empty()) return std::nullopt;
  return substeps;
}

std::optional<AdaptiveAnalysisEnvelope> parse_adaptive_analysis_envelope(std::string_view text) {
  std::optional<json::object> object = whole_text_object(text);
  if (!object) return std::nullopt;
  std::optional<std::string> verdict = adaptive_json_string_field(*object, "verdict");
  if (!verdict) return std::nullopt;
  return AdaptiveAnalysisEnvelope{
      .verdict = std::move(*verdict),
      .summary = adaptive_json_string_field(*object, "summary"),
      .missing_inputs = adaptive_json_string_array_field(*object, "missing_inputs"),
      .suggested_substeps = adaptive_json_substeps_field(*object, "suggested_substeps"),
      .substeps = adaptive_json_substeps_field(*object, "substeps"),
  };
}

bool is_completed_wardel_plan_packet(std::string_view text) {
  std::optional<json::object> object = whole_text_object(text);
  if (!object) return false;
  return adaptive_json_string_field(*object, "packet_type") == "wardel.plan.packet.v1" &&
         adaptive_json_string_field(*object, "status") == "ok";
}

bool analysis_adaptive_disabled(const AnalysisStepConfig& config) {
  std::optional<json::value> flag = metadata_with_step_metadata(config.metadata, "disable_adaptive");
  return flag && flag->is_bool() && flag->get_bool();
}

// ---- missing inputs and the depth limit ----

std::vector<std::string> normalize_missing_inputs_list(const std::optional<std::vector<std::string>>& items) {
  std::vector<std::string> kept;
  if (!items) return kept;
  for (const std::string& item : *items)
    if (!generic_missing_input_text(item)) kept.push_back(item);
  return kept;
}

std::vector<std::string> heuristic_missing_inputs_from_text(std::string_view text) {
  std::vector<std::string> items;
  std::unordered_set<std::string> seen;  // a long reply may list many items: no quadratic repeat test
  for (std::string_view line : trimmed_lines(text)) {
    if (line.empty()) continue;
    std::string_view candidate;
    if (line.starts_with("- ") || line.starts_with("* ")) {
      candidate = line.substr(2);
    } else if (line.starts_with("\xE2\x80\xA2 ")) {
      // U+2022 is one UTF-16 code unit: the marker and its space are the first two.
      candidate = line.substr(4);
    } else if (line.size() >= 4 && line[0] >= '1' && line[0] <= '9' && line[1] == '.' && line[2] == ' ') {
      candidate = line.substr(3);
    } else {
      continue;
    }
    candidate = trim_job_text(candidate);
    if (candidate.empty() || generic_missing_input_text(candidate)) continue;
    if (seen.insert(std::string(candidate)).second) items.emplace_back(candidate);
  }
  return items;
}

std::optional<std::int32_t> configured_adaptive_subplan_max_depth_from_json(
    const std::optional<json::value>& document) {
  if (!document || !document->is_object()) return std::nullopt;
  const json::value* level = &*document;
  for (std::string_view key : {"jobs", "analysis", "adaptive"}) {
    const json::value* next = level->get_object().if_contains(key);
    if (!next || !next->is_object()) return std::nullopt;
    level = next;
  }
  return metadata_int(*level, "max_depth");
}

platform::Task<std::optional<std::int32_t>> configured_adaptive_subplan_max_depth(
    std::string working_directory, std::optional<std::string> home) {
  std::optional<std::int32_t> depth;
  co_await visit_tarnwick_configs(std::move(working_directory), std::move(home),
                                  [&](const json::value& config) {
                                    depth = configured_adaptive_subplan_max_depth_from_json(config);
                                    return depth.has_value();
                                  });
  co_return depth;
}

}  // namespace job
