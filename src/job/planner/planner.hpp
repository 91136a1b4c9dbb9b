#pragma once
// The proposal planner: one job request to a Draft proposal. It asks a model (through an analysis
// executor) for a plan in strict JSON, asks once more for a repaired plan when the first is too coarse for
// the request, and otherwise falls back to the generic one-step draft whose summary says why. A matching
// job profile of the workspace may reshape the result. Nothing is stored; the caller saves the proposal.

#include <optional>
#include <string>

#include "job/analysis/request.hpp"
#include "job/proposal/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The metadata with "job_intake" set to the intake; unchanged without an intake.
boost::json::value merge_job_intake_metadata(const boost::json::value& metadata,
                                             const std::optional<boost::json::value>& job_intake);

struct PlanningRequest {
  std::string id;
  std::string request_text;
  JobTime now = 0;
  bool e2e = false;
  std::optional<boost::json::value> job_intake;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> thread_id;
  std::optional<std::string> model;
  std::string cwd = ".";
  std::optional<std::string> home;
  std::optional<std::string> workspace_root;
  std::optional<std::string> planning_context;
};

// The analysis request of the planner call (step "planner"; job and run id "proposal:<id>").
AnalysisRequest planner_analysis_request(const PlanningRequest& request, std::string prompt,
                                         std::string system_prompt);

// Raises what skill loading, profile application or the executor raise; a failure text the executor
// returns becomes the fallback.
platform::Task<JobProposal> plan_job_proposal_with_mode(PlanningRequest request, AnalysisExecutor executor);
// Ordinary planning (the end-to-end flag cleared) on the given executor, by default the default executor.
platform::Task<JobProposal> plan_job_proposal(PlanningRequest request,
                                              std::optional<AnalysisExecutor> executor = std::nullopt);

}  // namespace job
