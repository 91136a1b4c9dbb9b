#pragma once
// The job UI document of one run: the run, its definition, workflow and proposal, child runs, artifacts
// (stored and synthetic run outputs) and memories, the remote items the caller links to it, and two views
// of them, the node graph and the timeline. Built on demand, never stored, written only as JSON.
//
//   auto snapshot = co_await job::build_job_ui_snapshot(store, run_id, links, handoffs);
//   if (!snapshot) ...not found...;  else send {"snapshot": snapshot->to_json()}

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/controller/records.hpp"
#include "job/engine/workflow.hpp"
#include "job/memory/records.hpp"
#include "job/proposal/records.hpp"
#include "job/store/artifacts.hpp"
#include "job/store/records.hpp"
#include "job/ui/node.hpp"
#include "job/ui/timeline.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

struct JobUiSnapshot {
  JobRun run;
  JobDefinition definition;
  std::optional<WorkflowDefinition> workflow;
  std::optional<JobProposal> proposal;
  std::optional<std::string> workspace_dir;
  std::optional<std::string> current_step_id;
  std::vector<JobRun> child_runs;
  std::vector<ArtifactRecord> artifacts;
  std::vector<MemoryRecord> memories;
  std::vector<JobUiRemoteLink> linked_remote;
  std::vector<JobUiHandoff> handoffs;
  std::vector<JobUiNode> nodes;
  std::vector<JobUiTimelineEntry> timeline;
  // Keys in field order; absent optional members left out.
  boost::json::value to_json() const;
};

// The document of the run, or none when the run or its definition is not stored. Fails with the store's
// error when the run's event file cannot be read.
platform::Task<std::optional<JobUiSnapshot>> build_job_ui_snapshot(SystemStore& store, std::string run_id,
                                                                   std::vector<JobUiRemoteLink> linked_remote,
                                                                   std::vector<JobUiHandoff> handoffs);
// The first proposal whose last_run_id is the run's id.
std::optional<JobProposal> proposal_for_run(const SystemStore& store, const JobRun& run);

// ---- nodes ----

// finished_at, else started_at.
std::optional<JobTime> node_updated_at(std::optional<JobTime> finished_at, std::optional<JobTime> started_at);
JobUiNode step_node(const JobRun& run, const WorkflowStepDefinition& step,
                    const std::optional<JobStepRun>& step_run, std::optional<std::string> parent_id);
JobUiNode child_run_node(const SystemStore& store, std::string_view parent_run_id, const JobRun& child);
// The artifact's metadata "step_id", else "proposal_step_id".
std::optional<std::string> artifact_step_id(const ArtifactRecord& artifact);
std::string artifact_node_title(const ArtifactRecord& artifact);
std::string artifact_node_summary(const ArtifactRecord& artifact);
std::string artifact_node_detail(const ArtifactRecord& artifact);
std::string artifact_parent_id(const JobRun& run, const ArtifactRecord& artifact,
                               const std::optional<JobControllerState>& controller);
JobUiNode artifact_node(const JobRun& run, const ArtifactRecord& artifact);
JobUiNode artifact_node_with_parent(const JobRun& run, const ArtifactRecord& artifact, std::string parent_id);
std::optional<std::string> memory_step_id(const std::vector<ArtifactRecord>& artifacts,
                                          const MemoryRecord& memory);
std::string memory_parent_id(const JobRun& run, const std::vector<ArtifactRecord>& artifacts,
                             const MemoryRecord& memory, const std::optional<JobControllerState>& controller);
JobUiNode memory_node(const JobRun& run, const std::vector<ArtifactRecord>& artifacts,
                      const MemoryRecord& memory);
JobUiNode memory_node_with_parent(const JobRun& run, const std::vector<ArtifactRecord>& artifacts,
                                  const MemoryRecord& memory, std::string parent_id);
// Running, else waiting, else (with a workflow) the step run finished or started last, else the workflow's
// first step; none without a workflow.
std::optional<std::string> current_step_id_for_ui(const SystemStore& store, const JobRun& run,
                                                  const std::optional<WorkflowDefinition>& workflow);

}  // namespace job
