/*
 * Asks the planner for a new plan and lays it over the existing draft. The steps run in a fixed
 * order: load skills, build the prompt, make the call, read the reply, then apply the job profile
 * and, for an end-to-end proposal, its pipeline. A failed call and an unreadable reply take the
 * same early exit, which skips the profile and the pipeline.
 */
#include "job/proposal/revision.hpp"

#include <utility>

#include "job/analysis/execution.hpp"
#include "job/app/profiles.hpp"
#include "job/planner/planner.hpp"
#include "job/planner/prompts.hpp"
#include "job/planner/reply.hpp"
#include "job/planner/skills.hpp"
#include "job/proposal/e2e.hpp"
#include "job/proposal/review.hpp"

namespace job {

using platform::Task;

AnalysisRequest revision_analysis_request(const RevisionRequest& request, std::string prompt) {
  PlanningRequest planning;
  planning.id = request.proposal.id;
  planning.request_text = request.proposal.request_text;
  planning.model = request.model;
  planning.cwd = request.cwd;
  planning.home = request.home;
  AnalysisRequest r = planner_analysis_request(planning, std::move(prompt),
                                               planner_system_prompt(proposal_is_e2e(request.proposal)));
  // Set after the request is built, so that it replaces whatever step id the shared planning
  // helper chose.
  r.step_id = "planner.revise";
  return r;
}

Task<JobProposal> revise_job_proposal(RevisionRequest request, std::optional<AnalysisExecutor> executor) {
  // Refers into the by-value parameter, which lives in the coroutine frame and so stays valid
  // across each co_await.
  const JobProposal& original = request.proposal;
  const bool e2e = proposal_is_e2e(original);
  std::string skill = co_await loaded_skills_prompt(request.cwd, request.home, planner_preferred_skills());
  std::string prompt =
      planner_request_prompt(original.request_text, proposal_initial_input(original), skill, request.guidance,
                             original, request.workspace_root, request.planning_context, e2e);
  AnalysisRequest call = revision_analysis_request(request, std::move(prompt));

  AnalysisExecutor run = executor ? std::move(*executor) : default_analysis_executor();
  AnalysisOutcome outcome = co_await run.execute(std::move(call));
  std::optional<ProposalPlanPayload> payload;
  if (outcome.ok()) payload = maybe_parse_payload(outcome.value().content);
  if (!payload) {
    JobProposal kept = original;
    kept.revision_history.push_back(request.guidance);
    kept.updated_at = request.now;
    co_return kept;
  }

  // The original is passed last as the base, so fields the reply leaves out, such as the title,
  // keep their old values.
  JobProposal revised = proposal_payload_to_proposal(original.id, original.request_text, *payload,
                                                     request.now, original.channel_id, original.account_id,
                                                     original.recipient, original.thread_id, original);
  // Assigning the old history first makes the result exact: {"first"} plus this guidance gives two
  // entries, whatever the payload step put there.
  revised.revision_history = original.revision_history;
  revised.revision_history.push_back(request.guidance);
  const std::string template_workspace = request.workspace_root.value_or(request.cwd);
  revised = co_await maybe_apply_job_profile(std::move(revised), request.cwd, template_workspace);
  if (!e2e) co_return revised;
  // Comes last, so the pipeline steps wrap the plan as the profile left it.
  co_return with_e2e_pipeline(revised);
}

}  // namespace job
