/*
 * Copies a proposal and lays the isolation policy's metadata over that of each step for which the
 * policy returns any.
 */
#include "job/proposal/execution_isolation_proposal.hpp"

#include <utility>

#include "job/engine/execution_isolation.hpp"

namespace job {

JobProposal proposal_with_isolation_policy(const JobProposal& proposal) {
  JobProposal out = proposal;
  for (JobProposalStep& step : out.steps) {
    boost::json::value policy =
        subtask_execution_isolation_metadata(step.id, step.title, step.prompt, step.kind);
    if (policy.as_object().empty()) continue;
    boost::json::object merged;
    if (const auto* current = step.metadata.if_object()) merged = *current;
    // Works on top-level members only: a policy value replaces the step's whole value of that
    // name.
    for (const auto& [key, value] : policy.as_object()) merged[key] = value;
    step.metadata = std::move(merged);
  }
  return out;
}

}  // namespace job
