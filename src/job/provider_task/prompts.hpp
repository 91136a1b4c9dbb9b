#pragma once
// The texts a provider task's model turn sees: the system prompt, the task prompt, the provider's output
// contract section with the loaded skill bodies, the tool-availability section and the request excerpt.
// Free texts are compacted to fixed limits in UTF-16 units and end with kProviderPromptTruncationMarker
// when cut; skill bodies share one budget per section.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "job/analysis/request.hpp"
#include "job/provider_task/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::string_view kProviderPromptTruncationMarker = "\n...[truncated by Tarnwick runtime]";

// The trimmed text; longer than `limit` units: its first `limit` units (never half a surrogate pair),
// end-trimmed, and the marker.
std::string compact_provider_prompt_text(std::string_view text, std::size_t limit);

std::string provider_task_tool_availability_section(const AnalysisRequest& request);
std::string provider_task_system_prompt(const AnalysisRequest& request, const ProviderTaskSpec& spec,
                                        const ProviderTaskWorkerContext& context);
// The composed prompt compacted to 1200 units, unless it is blank or equals the goal compacted the same way.
std::optional<std::string> provider_task_request_excerpt(const AnalysisRequest& request,
                                                         std::string_view goal);
// An absolute path stays (normalised); a relative one is joined to the workspace root.
std::string provider_task_skill_path_absolute(std::string_view workspace_root, std::string_view path);

platform::Task<std::string> provider_task_loaded_skill_section(ProviderTaskWorkerContext context);
platform::Task<std::string> provider_task_contract_section(ProviderTaskWorkerContext context);
platform::Task<std::string> provider_task_prompt(AnalysisRequest request, ProviderTaskSpec spec,
                                                 ProviderTaskWorkerContext context);

}  // namespace job
