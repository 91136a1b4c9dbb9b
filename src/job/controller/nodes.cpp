#include "job/controller/nodes.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace job {

namespace {

constexpr std::string_view kSeparator = " \u00b7 ";

bool is_active(RunStatus s) {
  return s == RunStatus::Pending || s == RunStatus::Running || s == RunStatus::WaitingForInput;
}

std::size_t count_if_status(const std::vector<JobRun>& runs, bool (*test)(RunStatus)) {
  return static_cast<std::size_t>(
      std::count_if(runs.begin(), runs.end(), [test](const JobRun& r) { return test(r.status); }));
}

std::optional<std::string> joined(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kSeparator;
    out += parts[i];
  }
  return out;
}

void add_count(std::vector<std::string>& parts, std::size_t count, std::string_view label) {
  if (count > 0) parts.push_back(std::to_string(count) + std::string(label));
}

boost::json::array strings(const std::vector<std::string>& values) {
  boost::json::array out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

}  // namespace

std::string controller_split_status(const JobRun& run, const std::vector<JobRun>& child_runs) {
  RunStatus status = run.status;
  if (count_if_status(child_runs, is_active) > 0) {
    status = RunStatus::Running;
  } else if (count_if_status(child_runs, [](RunStatus s) { return s == RunStatus::Failed; }) > 0) {
    status = RunStatus::Failed;
  } else if (!child_runs.empty()) {
    status = RunStatus::Succeeded;
  }
  return ui_status_text(status);
}

std::optional<std::string> controller_split_summary(const std::optional<WorkflowDefinition>& workflow,
                                                    const std::vector<JobRun>& child_runs) {
  std::vector<std::string> parts;
  if (workflow) {
    add_count(parts,
              static_cast<std::size_t>(std::count_if(workflow->steps.begin(), workflow->steps.end(),
                                                     [](const auto& s) { return s.kind == "job.delegate"; })),
              " delegated steps");
  }
  if (!child_runs.empty()) {
    parts.push_back(std::to_string(child_runs.size()) + " worker runs");
    add_count(parts, count_if_status(child_runs, [](RunStatus s) { return s == RunStatus::Succeeded; }),
              " completed");
    add_count(parts, count_if_status(child_runs, is_active), " active");
    add_count(parts, count_if_status(child_runs, [](RunStatus s) { return s == RunStatus::Failed; }),
              " failed");
  }
  return joined(parts);
}

JobUiNode controller_split_node(const JobRun& run, const std::optional<WorkflowDefinition>& workflow,
                                const std::vector<JobRun>& child_runs, const JobControllerState& state) {
  JobUiNode node;
  node.id = split_node_id(run.id);
  node.parent_id = workflow_node_id(run.id);
  node.kind = JobUiNodeKind::Split;
  node.title = "Split Work";
  node.status = controller_split_status(run, child_runs);
  node.summary = controller_split_summary(workflow, child_runs);
  node.detail = "Controller dispatches delegated worker branches here.";
  node.run_id = run.id;
  node.created_at = run.started_at;
  node.updated_at = state.updated_at;
  node.provisional = false;
  boost::json::object metadata;
  metadata["family"] = state.family;
  metadata["frontier"] = strings(state.frontier);
  metadata["active_iteration_ids"] = strings(state.active_iteration_ids);
  node.metadata = std::move(metadata);
  return node;
}

std::optional<std::string> controller_merge_summary(const JobRun& run, const JobControllerState& state,
                                                    const std::vector<JobControllerDecision>& decisions,
                                                    const std::vector<ArtifactRecord>& artifacts,
                                                    const std::vector<MemoryRecord>& memories) {
  std::vector<std::string> parts;
  add_count(parts, state.accepted_iteration_ids.size(), " accepted");
  add_count(parts, state.rejected_iteration_ids.size(), " rejected");
  add_count(parts, decisions.size(), " decisions");
  add_count(parts, artifacts.size(), " artifacts");
  add_count(parts, memories.size(), " memories");
  if (run.summary && run.summary->find_first_not_of("\t\n\r ") != std::string::npos)
    parts.push_back(*run.summary);
  return joined(parts);
}

JobUiNode controller_merge_node(const JobRun& run, const JobControllerState& state,
                                const std::vector<JobControllerDecision>& decisions,
                                const std::vector<ArtifactRecord>& artifacts,
                                const std::vector<MemoryRecord>& memories) {
  JobUiNode node;
  node.id = merge_node_id(run.id);
  node.parent_id = workflow_node_id(run.id);
  node.kind = JobUiNodeKind::Merge;
  node.title = "Merge Results";
  node.status = ui_status_text(run.status);
  node.summary = controller_merge_summary(run, state, decisions, artifacts, memories);
  node.detail =
      run.error ? *run.error : std::string("Controller collects branch outputs and final result here.");
  node.run_id = run.id;
  node.created_at = state.created_at;
  node.updated_at = state.updated_at;
  node.provisional = run.status == RunStatus::Pending;
  boost::json::object metadata;
  metadata["best_iteration_id"] =
      state.best_iteration_id
          ? boost::json::value(boost::json::array{boost::json::value(*state.best_iteration_id)})
          : boost::json::value(nullptr);
  metadata["accepted_iteration_ids"] = strings(state.accepted_iteration_ids);
  metadata["rejected_iteration_ids"] = strings(state.rejected_iteration_ids);
  metadata["decision_count"] = decisions.size();
  node.metadata = std::move(metadata);
  return node;
}

}  // namespace job
