#pragma once
// The subtask isolation policy applied to a whole job proposal: each step that looks like code work
// (job/execution_isolation.hpp, subtask_prefers_git_worktree) gets the policy's "execution_isolation" request
// set over the members of its metadata (a metadata value that is not an object is dropped); every other step
// and field stays as it was.

#include "job/proposal/records.hpp"

namespace job {

JobProposal proposal_with_isolation_policy(const JobProposal& proposal);

}  // namespace job
