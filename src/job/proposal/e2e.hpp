#pragma once
// End-to-end proposals: planned in the end-to-end mode, marked in profile_metadata ("proposal_mode": "e2e")
// so revision keeps them end-to-end, given a context preprocess step first (one analysis step that gathers
// background facts into a context pack and never stops to ask) and presentation steps last when a
// presentation is asked for. Everything but the planning entry is pure: a new proposal is returned.

#include <optional>
#include <string>

#include "job/analysis/request.hpp"
#include "job/planner/planner.hpp"
#include "job/proposal/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::string_view kContextPreprocessStepId = "context_preprocess";

// The planner in end-to-end mode (fallbacks included), then the pipeline. Raises what planning raises.
platform::Task<JobProposal> plan_e2e_job_proposal(PlanningRequest request,
                                                  std::optional<AnalysisExecutor> executor = std::nullopt);

JobProposal mark_proposal_as_e2e(const JobProposal& proposal);
// profile_metadata's "proposal_mode" is exactly the string "e2e".
bool proposal_is_e2e(const JobProposal& proposal);
// Marked, then the preprocess step, then the presentation steps.
JobProposal with_e2e_pipeline(const JobProposal& proposal);
// The preprocess step put first, unless preprocessing is disabled, a preprocess step is already there or the
// request is blank.
JobProposal with_e2e_preprocess_steps(const JobProposal& proposal);
// profile_metadata's "disable_preprocessing" is JSON true.
bool e2e_preprocessing_disabled(const JobProposal& proposal);
bool has_context_preprocess_step(const JobProposal& proposal);
JobProposalStep context_preprocess_step(const JobProposal& proposal);
std::string preprocess_step_prompt(const JobProposal& proposal);
std::string preprocess_step_system_prompt();
boost::json::object preprocess_step_metadata();

}  // namespace job
