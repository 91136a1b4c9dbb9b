#pragma once
// The two job UI nodes of a controller run: "Split Work", where the controller hands work to steps and
// worker runs, and "Merge Results", where it collects their outcome. Built afresh from existing records for
// every snapshot and never stored; pure and infallible.

#include <optional>
#include <string>
#include <vector>

#include "job/controller/records.hpp"
#include "job/engine/workflow.hpp"
#include "job/memory/records.hpp"
#include "job/store/artifacts.hpp"
#include "job/store/records.hpp"
#include "job/ui/node.hpp"

namespace job {

// Running while a worker is pending, running or waiting, else Failed when one failed, else Succeeded when
// there are workers, else the run's own status; as a status text.
std::string controller_split_status(const JobRun& run, const std::vector<JobRun>& child_runs);
// "<n> delegated steps · <n> worker runs · <n> completed · <n> active · <n> failed" (parts with a count of
// zero left out; the worker parts only with workers), or none.
std::optional<std::string> controller_split_summary(const std::optional<WorkflowDefinition>& workflow,
                                                    const std::vector<JobRun>& child_runs);
JobUiNode controller_split_node(const JobRun& run, const std::optional<WorkflowDefinition>& workflow,
                                const std::vector<JobRun>& child_runs, const JobControllerState& state);

// "<n> accepted · <n> rejected · <n> decisions · <n> artifacts · <n> memories · <run summary>" (zero counts
// and a blank summary left out), or none.
std::optional<std::string> controller_merge_summary(const JobRun& run, const JobControllerState& state,
                                                    const std::vector<JobControllerDecision>& decisions,
                                                    const std::vector<ArtifactRecord>& artifacts,
                                                    const std::vector<MemoryRecord>& memories);
JobUiNode controller_merge_node(const JobRun& run, const JobControllerState& state,
                                const std::vector<JobControllerDecision>& decisions,
                                const std::vector<ArtifactRecord>& artifacts,
                                const std::vector<MemoryRecord>& memories);

}  // namespace job
