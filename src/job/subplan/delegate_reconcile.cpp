#include "job/subplan/delegate_reconcile.hpp"

#include <algorithm>
#include <utility>

#include "job/engine/run_events.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"

namespace job {

using platform::Task;

namespace {

JobTime child_time_key(const JobRun& run) {
  if (run.finished_at) return *run.finished_at;
  return run.started_at.value_or(0);
}

}  // namespace

JobStepRun reconciled_delegate_step_run(const JobRun& run, const WorkflowStepDefinition& step,
                                        const std::optional<JobStepRun>& current, const JobRun& child) {
  JobStepRun out;
  if (current) {
    out = *current;
  } else {
    out.id = run.id + ":" + step.id;
    out.run_id = run.id;
    out.step_id = step.id;
    out.started_at = child.started_at;
    out.metrics = boost::json::object();
    out.retry_count = 0;
  }
  out.status = child.status;
  out.finished_at = child.finished_at ? child.finished_at : child.started_at;
  out.logs.push_back(std::string(kDelegateStepRecovery.log_prefix) + child.id + " status \"" +
                     run_status_name(child.status) + "\"");
  out.recovered_by = std::string(kDelegateStepRecovery.name);
  switch (child.status) {
    case RunStatus::Failed:
      out.summary = "Recovered delegate failure from child run " + child.id;
      out.error = child.error.value_or("child run failed");
      break;
    case RunStatus::Cancelled:
      out.summary = "Recovered delegate cancellation from child run " + child.id;
      out.error = child.error.value_or("child run cancelled");
      break;
    default:
      out.summary = "Recovered delegate completion from child run " + child.id;
      out.error.reset();
      break;
  }
  if (!current || !current->output)
    out.output = boost::json::object{
        {"status", "completed"}, {"child_job_id", child.job_id}, {"child_run_id", child.id}};
  return out;
}

std::vector<JobRun> SystemStore::delegate_child_runs_for_step(std::string_view run_id,
                                                              std::string_view step_id) const {
  // Ordered by time key, largest first; equal keys keep the store's order (its position breaks the tie).
  std::vector<std::pair<JobTime, std::size_t>> order;
  for (std::size_t position = 0; position < runs.size(); ++position) {
    const JobRun& run = runs.entry_at(position).second;
    if (run.parent_run_id == run_id && run.parent_step_id == step_id)
      order.emplace_back(child_time_key(run), position);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<JobRun> children;
  children.reserve(order.size());
  for (const auto& [key, position] : order) children.push_back(runs.entry_at(position).second);
  return children;
}

Task<void> SystemStore::reconcile_delegate_parent_runs_unlocked() {
  // The Running runs as the load left them, copied before anything is saved (a copy of every run would
  // cost more than the walk).
  std::vector<JobRun> snapshot;
  for (const auto& [key, candidate] : runs)
    if (candidate.status == RunStatus::Running) snapshot.push_back(candidate);
  for (const JobRun& run : snapshot) {
    const JobDefinition* definition = definitions.find(run.job_id);
    if (!definition || !definition->workflow_id) continue;
    const WorkflowDefinition* found = workflows.find(*definition->workflow_id);
    if (!found) continue;
    const WorkflowDefinition workflow = *found;
    // A run that another process executes is that execution's to settle.
    if (co_await run_may_have_executor_unlocked(run.id)) continue;
    // Each delegate step left unended whose child run ended takes that end. The run itself is closed by
    // the rule for runs without an executor (job/engine/interrupted.hpp), from its step records.
    for (const WorkflowStepDefinition& step : workflow.steps) {
      if (step.kind != "job.delegate") continue;
      std::optional<JobStepRun> current = get_step_run(run.id, step.id);
      if (current && run_status_is_terminal(current->status)) continue;
      std::vector<JobRun> children = delegate_child_runs_for_step(run.id, step.id);
      auto child = std::find_if(children.begin(), children.end(),
                                [](const JobRun& c) { return run_status_is_terminal(c.status); });
      if (child == children.end()) continue;
      co_await save_reconciled_step_run_unlocked(reconciled_delegate_step_run(run, step, current, *child));
    }
  }
}

}  // namespace job
