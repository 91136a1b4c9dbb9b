#pragma once
// Revising a draft proposal with the user's guidance: the planner model is asked once for a new plan in the
// same strict JSON as the first planning, shown the existing proposal and the guidance. The revised plan is
// built over the existing proposal, so its id, chat target, presentation message, metadata and creation
// time survive. The guidance is always added to revision_history; a failed call or an unreadable reply
// keeps the plan as it was (no repair, no generic fallback). Nothing is stored.

#include <optional>
#include <string>

#include "job/analysis/request.hpp"
#include "job/proposal/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

struct RevisionRequest {
  JobProposal proposal;
  std::string guidance;  // used as given, empty included
  JobTime now = 0;
  std::optional<std::string> model;
  std::string cwd = ".";
  std::optional<std::string> home;
  std::optional<std::string> workspace_root;
  std::optional<std::string> planning_context;
};

// The analysis request of the revision call (step "planner.revise"; job and run id "proposal:<id>").
AnalysisRequest revision_analysis_request(const RevisionRequest& request, std::string prompt);

// Calls the executor (by default the default executor) exactly once. Raises what skill loading, the
// executor or profile application raise.
platform::Task<JobProposal> revise_job_proposal(RevisionRequest request,
                                                std::optional<AnalysisExecutor> executor = std::nullopt);

}  // namespace job
