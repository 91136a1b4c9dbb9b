/*
 * Turns a request into a proposal with at most two model calls. The fallback draft is completed
 * before the first call, so every planner failure can return it with a diagnostic, and a
 * successful plan takes its metadata from it. A reply passes through parsing, the coarseness test,
 * an optional repair and conversion, and the job profile is applied last.
 */
#include "job/planner/planner.hpp"

#include "job/analysis/execution.hpp"
#include "job/app/profiles.hpp"
#include "job/planner/prompts.hpp"
#include "job/planner/reply.hpp"
#include "job/planner/skills.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/plan.hpp"

namespace job {

using platform::Task;

boost::json::value merge_job_intake_metadata(const boost::json::value& metadata,
                                             const std::optional<boost::json::value>& job_intake) {
  // Tests whether an intake was given, not what it holds: a JSON null still goes through the
  // merge.
  if (!job_intake) return metadata;
  return merge_json_metadata(metadata, boost::json::object{{"job_intake", *job_intake}});
}

// The request text travels twice: raw as the step prompt and embedded in the composed prompt. Job
// and run share one id, so request "p1" runs as "proposal:p1".
AnalysisRequest planner_analysis_request(const PlanningRequest& request, std::string prompt,
                                         std::string system_prompt) {
  AnalysisRequest r;
  r.job_id = "proposal:" + request.id;
  r.run_id = r.job_id;
  r.step_id = "planner";
  r.step_prompt = request.request_text;
  r.prompt = std::move(prompt);
  r.model = request.model.value_or("default");
  r.cwd = request.cwd;
  r.home = request.home;
  r.system_prompt = std::move(system_prompt);
  r.preferred_skills = planner_preferred_skills();
  r.enable_tools = false;
  r.web_search = false;
  AnalysisToolContract tools;
  tools.glob_files = true;
  tools.list_resources = true;
  tools.read_resource = true;
  tools.patch_edit = true;
  tools.unlimited_ocr = true;
  r.tool_contract = tools;
  r.metadata = boost::json::object();
  return r;
}

// Parameters are taken by value because the coroutine may suspend, and references to a caller's
// temporaries could then dangle.
Task<JobProposal> plan_job_proposal_with_mode(PlanningRequest request, AnalysisExecutor executor) {
  std::string skill = co_await loaded_skills_prompt(request.cwd, request.home, planner_preferred_skills());
  std::string prompt =
      planner_request_prompt(request.request_text, request.job_intake, skill, std::nullopt, std::nullopt,
                             request.workspace_root, request.planning_context, request.e2e);
  AnalysisRequest planner =
      planner_analysis_request(request, std::move(prompt), planner_system_prompt(request.e2e));

  const std::string template_workspace = request.workspace_root.value_or(request.cwd);
  JobProposal fallback = draft_job_proposal(request.id, request.request_text, request.now, request.channel_id,
                                            request.account_id, request.recipient, request.thread_id);
  if (request.job_intake)
    fallback.profile_metadata = merge_job_intake_metadata(fallback.profile_metadata, request.job_intake);
  // Profiles are read from the directory the planner works in.
  fallback = co_await maybe_apply_job_profile(std::move(fallback), request.cwd, template_workspace);

  // Passes a copy, as the same request is the base of the repair call.
  AnalysisOutcome first = co_await executor.execute(planner);
  if (!first.ok())
    co_return proposal_with_planner_diagnostic(std::move(fallback), kPlannerExecutorFailed, first.text());
  const std::string first_reply = first.value().content;
  auto payload = maybe_parse_payload(first_reply);
  if (!payload) co_return proposal_with_planner_diagnostic(std::move(fallback), kPlannerNotJson, first_reply);

  // Coarseness depends on the request too: one step is enough for "tidy my notes" but not for
  // "prepare a financial report".
  if (is_under_decomposed_plan(*payload, request.request_text)) {
    AnalysisRequest repair = planner;
    repair.step_id = "planner.repair";
    repair.prompt = planner_repair_prompt(request.request_text, first_reply);
    AnalysisOutcome second = co_await executor.execute(std::move(repair));
    // A failed call or an unreadable reply leaves the first payload in place, so the test below
    // judges it again and leads to the fallback.
    if (second.ok())
      if (auto repaired = maybe_parse_payload(second.value().content)) payload = std::move(repaired);
    if (is_under_decomposed_plan(*payload, request.request_text)) {
      // A payload without steps has little to show, so the first reply is quoted as it came.
      std::string preview = payload->steps ? platform::json::write(payload->to_json()) : first_reply;
      co_return proposal_with_planner_diagnostic(std::move(fallback), kPlannerUnderDecomposed, preview);
    }
  }

  JobProposal planned = proposal_payload_to_proposal(request.id, request.request_text, *payload, request.now,
                                                     request.channel_id, request.account_id,
                                                     request.recipient, request.thread_id);
  // Carries over the intake along with whatever profile application left in the fallback's
  // metadata. The profile is then applied to the planned steps themselves, which the earlier
  // application never saw.
  planned.profile_metadata = fallback.profile_metadata;
  co_return co_await maybe_apply_job_profile(std::move(planned), request.cwd, template_workspace);
}

Task<JobProposal> plan_job_proposal(PlanningRequest request, std::optional<AnalysisExecutor> executor) {
  request.e2e = false;
  // The default executor is obtained only when the caller gave none.
  co_return co_await plan_job_proposal_with_mode(
      std::move(request), executor ? std::move(*executor) : default_analysis_executor());
}

}  // namespace job
