/*
 * Gathers what one analysis step needs from the job definition, the run and the step
 * configuration, and fills a single AnalysisRequest with it. Data flows one way: the definition is
 * read first, the isolation result then fixes the directory, and the skills and memory text feed
 * the prompt. The store is held by reference and used again after both suspension points, so it
 * has to outlive the coroutine, while the context and configuration are passed by value.
 */
#include "job/analysis/compose.hpp"

#include <optional>
#include <utility>

#include "job/analysis/contracts.hpp"
#include "job/analysis/prompts.hpp"
#include "job/engine/execution_isolation.hpp"
#include "job/planner/skills.hpp"
#include "job/store/store.hpp"

namespace job {

using platform::Task;

// Presence decides, not content: a configured cwd that is set but empty is returned as it is and
// does not fall through to ".".
std::string analysis_working_directory(const WorkflowStepContext& context, const AnalysisStepConfig& config) {
  if (context.run.workspace_dir) return *context.run.workspace_dir;
  if (config.cwd) return *config.cwd;
  return ".";
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<AnalysisRequest> compose_job_analysis_request(SystemStore& store, WorkflowStepContext context,
                                                   AnalysisStepConfig config) {
  std::optional<std::string> role;
  boost::json::value profile_metadata = boost::json::object();
  // An unknown job or a config that is not an object leaves the role unset and the profile an
  // empty object. Both values are copied out, so neither points into the store once the coroutine
  // suspends.
  if (const JobDefinition* definition = store.definitions.find(context.run.job_id)) {
    if (const auto* o = definition->config.if_object()) {
      if (const auto* r = o->if_contains("role"); r && r->is_string()) role = std::string(r->get_string());
      if (const auto* p = o->if_contains("profile_metadata")) profile_metadata = *p;
    }
  }
  RoleRuntimeContract contract = resolve_role_runtime_contract(role, profile_metadata, config.metadata);
  std::string base_cwd = analysis_working_directory(context, config);
  // Has to finish before the skills are loaded, because both the skills lookup and request.cwd use
  // the directory it returns, not base_cwd.
  ExecutionIsolationResolution isolation =
      co_await resolve_analysis_execution_isolation(context, config, base_cwd);
  std::string skills = co_await loaded_skills_prompt(isolation.cwd, config.home, config.preferred_skills);
  std::string memory = analysis_memory_prompt(store, context, config);

  AnalysisRequest request;
  request.job_id = context.run.job_id;
  request.run_id = context.run.id;
  request.step_id = context.step.id;
  request.step_prompt = config.prompt;
  request.prompt = build_analysis_prompt(context, config, skills, memory);
  request.model = config.model.value_or("default");
  request.cwd = isolation.cwd;
  request.home = config.home;
  request.execution_mode = config.execution_mode;
  request.execution_target = config.execution_target;
  request.system_prompt = analysis_system_prompt(config);
  request.preferred_skills = config.preferred_skills;
  request.enable_tools = config.enable_tools;
  request.web_search = config.web_search;
  request.tool_contract = analysis_tool_contract(config);
  request.metadata = config.metadata;
  request.execution_isolation = std::move(isolation.metadata);
  request.role_runtime_contract = std::move(contract);
  co_return request;
}

Task<AnalysisRequest> build_analysis_request(SystemStore& store, WorkflowStepContext context,
                                             AnalysisStepConfig config) {
  co_return co_await compose_job_analysis_request(store, std::move(context), std::move(config));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
