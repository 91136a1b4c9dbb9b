#include "job/provider_task/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "job/metadata.hpp"
#include "job/provider_task/text.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace {

// A JSON number as a 32-bit integer: NaN 0, saturated at both ends, truncated toward zero.
std::optional<std::int32_t> saturated_int(const boost::json::value& v) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v.is_int64()) return static_cast<std::int32_t>(std::clamp<std::int64_t>(v.get_int64(), kMin, kMax));
  if (v.is_uint64())
    return v.get_uint64() >= static_cast<std::uint64_t>(kMax) ? kMax
                                                              : static_cast<std::int32_t>(v.get_uint64());
  if (!v.is_double()) return std::nullopt;
  double d = v.get_double();
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(kMax)) return kMax;
  if (d <= static_cast<double>(kMin)) return kMin;
  return static_cast<std::int32_t>(std::trunc(d));
}

}  // namespace

OrText<ProviderTaskSpec> select_provider_task_task(const ProviderTaskBatch& batch,
                                                   const std::optional<std::string>& task_id) {
  if (task_id && !platform::utf::is_blank(*task_id)) {
    auto found = std::ranges::find(batch.tasks, *task_id, &ProviderTaskSpec::id);
    if (found == batch.tasks.end())
      return OrText<ProviderTaskSpec>::refused("Provider task task batch does not contain task " + *task_id);
    return *found;
  }
  if (batch.tasks.empty()) return OrText<ProviderTaskSpec>::refused("Provider task task batch is empty");
  return batch.tasks.front();
}

std::optional<ProviderTaskSpec> provider_task_spec_from_metadata(const boost::json::value& metadata) {
  auto spec = metadata_with_step_metadata(metadata, "extension_task_spec");
  if (!spec) return std::nullopt;
  try {
    return ProviderTaskSpec::from_json(*spec);
  } catch (const platform::json::DecodeError&) {
    return std::nullopt;
  }
}

ProviderTaskSpec normalize_provider_task_spec_from_metadata(const boost::json::value& metadata,
                                                            const ProviderTaskSpec& task) {
  ProviderTaskSpec out = task;
  if (auto kind = metadata_string_value(metadata, "extension_task_kind")) out.kind = std::move(*kind);
  if (auto title = provider_task_canonical_title(out.kind)) out.title = std::move(*title);
  if (auto priority = metadata_with_step_metadata(metadata, "extension_priority"))
    if (auto value = saturated_int(*priority)) out.priority = *value;
  if (auto review = metadata_with_step_metadata(metadata, "extension_requires_review");
      review && review->is_bool())
    out.requires_review = review->get_bool();
  if (auto pages = metadata_string_array_value(metadata, "extension_target_pages"); !pages.empty())
    out.target_pages = std::move(pages);
  return out;
}

std::string provider_task_effective_workspace_root(std::string_view command_root,
                                                   std::string_view context_root, std::string_view fallback) {
  if (auto root = platform::utf::trim_blanks(command_root); !root.empty()) return std::string(root);
  if (auto root = platform::utf::trim_blanks(context_root); !root.empty()) return std::string(root);
  return std::string(fallback);
}

bool provider_task_single_response_requested(const AnalysisRequest& request) {
  if (!provider_execution_requested(request.execution_mode)) return false;
  if (!metadata_string_value(request.metadata, "extension_task_id")) return false;
  auto force = metadata_with_step_metadata(request.metadata, "provider_force_single_response");
  return (force && force->is_bool() && force->get_bool()) || !request.enable_tools;
}

std::vector<std::string> provider_task_preferred_skills(const AnalysisRequest& request, bool repair) {
  std::vector<std::string> out{std::string(repair ? kProviderTaskRepairSkill : kProviderTaskExecutionSkill)};
  for (const auto& skill : request.preferred_skills)
    if (std::ranges::find(out, skill) == out.end()) out.push_back(skill);
  return out;
}

AnalysisToolContract provider_task_tool_contract(const AnalysisRequest& request) {
  AnalysisToolContract contract = request.tool_contract;
  contract.todo = false;
  return contract;
}

boost::json::object provider_task_execution_step_metadata(const boost::json::value& metadata,
                                                          bool force_single_response) {
  boost::json::object out;
  if (const auto* object = metadata.if_object()) out = *object;
  out["provider_force_single_response"] = force_single_response;
  return out;
}

}  // namespace job
