/*
 * Answers how an analysis request is to be run, from its metadata, execution mode and tool
 * contract. The mode and metadata tests are free of side effects, and
 * constrain_tool_contract_for_request combines them with the role's limits to settle which tools
 * remain.
 */
#include "job/analysis/request.hpp"

#include <array>

#include "job/memory/service.hpp"
#include "job/metadata.hpp"

namespace job {

namespace {

// Either sign is enough. A flag that is false or not a boolean does not veto: the execution mode
// still decides.
bool runs_as_provider_task(const AnalysisRequest& request) {
  std::optional<boost::json::value> flag =
      metadata_with_step_metadata(request.metadata, "provider_subplan_execution");
  if (flag && flag->is_bool() && flag->get_bool()) return true;
  return provider_execution_requested(request.execution_mode);
}

}  // namespace

std::optional<std::int32_t> analysis_request_timeout_ms(const AnalysisRequest& request) {
  return metadata_int_with_step_metadata_option(request.metadata, "timeout_ms");
}

bool analysis_best_effort_on_timeout(const AnalysisRequest& request) {
  std::optional<boost::json::value> v =
      metadata_with_step_metadata(request.metadata, "best_effort_on_timeout");
  return v && v->is_bool() && v->get_bool();
}

// Unlike the provider test below, case is kept: " acp " matches, "ACP" does not.
bool acp_analysis_execution_requested(const std::optional<std::string>& execution_mode) {
  return execution_mode && trim_job_text(*execution_mode) == "acp";
}

bool provider_execution_requested(const std::optional<std::string>& execution_mode) {
  if (!execution_mode) return false;
  // " Provider.Task " becomes "provider.task" and matches; the whole mode must match, so
  // "provider.other" does not.
  const std::string mode = lower_ascii(trim_job_text(*execution_mode));
  static constexpr std::array<std::string_view, 4> kModes{"provider", "extension", "provider.task",
                                                          "extension.task"};
  for (std::string_view m : kModes)
    if (mode == m) return true;
  return false;
}

AnalysisToolContract constrain_tool_contract_for_request(const AnalysisRequest& request) {
  // The role's limits apply first. Below, each tool is either switched off or carried over from
  // this result, so a provider task cannot regain what the role withheld.
  AnalysisToolContract c =
      constrain_tool_contract_for_role(request.tool_contract, request.role_runtime_contract);
  if (!runs_as_provider_task(request)) return c;
  const bool web = request.web_search;
  // Each field is spelled out; one left out would take its default from the struct instead of the
  // narrowed value. The request's web_search gates fetching as well as searching: with it false,
  // web_fetch ends false even if the role allows it.
  return AnalysisToolContract{.shell = false,
                              .list_files = c.list_files,
                              .glob_files = c.glob_files,
                              .list_resources = false,
                              .read_resource = false,
                              .runtime_context = c.runtime_context,
                              .list_worktrees = false,
                              .delegate_run = false,
                              .enter_worktree = false,
                              .exit_worktree = false,
                              .read_files = c.read_files,
                              .search_files = c.search_files,
                              .todo = false,
                              .file_write = c.file_write,
                              .patch_edit = c.patch_edit,
                              .unlimited_ocr = c.unlimited_ocr,
                              .web_fetch = web && c.web_fetch,
                              .web_search = web && c.web_search};
}

}  // namespace job
