#pragma once
// Clean-up of the git worktrees that a run's steps create for execution isolation (mode git_worktree with
// auto_created true), removed when their cleanup_policy (always, on_finish, on_success, on_failure) matches
// the run's status; a removal is reported as the run event "execution_isolation.cleaned" and on the hooks'
// log_info.
//
// Nothing in this build creates isolation worktrees yet (the analysis steps that would are not built), so
// there is never anything to remove and the clean-up completes at once. The run lifecycle calls it at every
// end of a run all the same, so the call sites stay right when the worktrees arrive.

#include <functional>

#include "job/engine.hpp"
#include "job/records.hpp"
#include "job/time.hpp"
#include "platform/async.hpp"

namespace job {

class RuntimeManager;

// Callers await this in the statement that calls it (docs/conventions.md, coroutine lifetimes).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// Removes the run's automatically created isolation worktrees whose policy matches its status.
inline platform::Task<void> cleanup_run_execution_isolation_artifacts(RuntimeManager& /*manager*/,
                                                                      const JobRun& /*run*/,
                                                                      std::function<JobTime()> /*now*/,
                                                                      const RunExecutionHooks& /*hooks*/) {
  co_return;
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
