#pragma once
// Which task a provider-task step works and the small decisions made from its step metadata before any
// model is asked: task selection, metadata overrides of the task, the workspace root, the skills loaded
// first, the tool contract of the turn and the metadata of the runner's own model request.
//
// Step metadata keys (read through nested "step_metadata"/"metadata" unless noted): "extension_goal",
// "extension_goal_id", "extension_task_id", "extension_task_spec", "extension_task_kind",
// "extension_priority", "extension_requires_review", "extension_target_pages", "workspace_root",
// "provider_command" (top level only), "timeout_ms", "max_total_tokens", "enable_tools", "web_search",
// "tool_contract", "provider_force_single_response".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/contracts.hpp"
#include "job/analysis/request.hpp"
#include "job/or_text.hpp"
#include "job/provider_task/records.hpp"
#include "platform/json/value.hpp"

namespace job {

inline constexpr std::string_view kProviderTaskExecutionSkill = "provider-task-execution";
inline constexpr std::string_view kProviderTaskRepairSkill = "provider-task-repair";

// With a non-blank id: the first task whose id equals it exactly, else "Provider task task batch does not
// contain task <id>". Without one: the first task, else "Provider task task batch is empty".
OrText<ProviderTaskSpec> select_provider_task_task(const ProviderTaskBatch& batch,
                                                   const std::optional<std::string>& task_id);

// The task under "extension_task_spec" when it decodes; none otherwise.
std::optional<ProviderTaskSpec> provider_task_spec_from_metadata(const boost::json::value& metadata);

// The task with the metadata's kind, priority, review flag and target pages applied; the title becomes the
// canonical title of the resulting kind when it has one. Id and prompt never change.
ProviderTaskSpec normalize_provider_task_spec_from_metadata(const boost::json::value& metadata,
                                                            const ProviderTaskSpec& task);

// The trimmed command root, else the trimmed context root, else the fallback unchanged.
std::string provider_task_effective_workspace_root(std::string_view command_root,
                                                   std::string_view context_root, std::string_view fallback);

// A provider-mode request with an "extension_task_id" that forces a single response or has tools off.
bool provider_task_single_response_requested(const AnalysisRequest& request);

// A provider-task turn always runs the local agent tool loop.
constexpr bool provider_task_requires_local_tool_loop() { return true; }

// The execution (or repair) skill first, then the request's skills without repeats.
std::vector<std::string> provider_task_preferred_skills(const AnalysisRequest& request, bool repair);

// The request's tool contract with todo switched off.
AnalysisToolContract provider_task_tool_contract(const AnalysisRequest& request);

// A copy of the metadata's members (none when it is not an object) with
// "provider_force_single_response" set to `force_single_response`.
boost::json::object provider_task_execution_step_metadata(const boost::json::value& metadata,
                                                          bool force_single_response);

}  // namespace job
