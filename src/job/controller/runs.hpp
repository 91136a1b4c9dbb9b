#pragma once
// Pure helpers of controller jobs: which job definitions are controllers and what a run's state takes from
// them, the ids of root and step iterations, the titles and hypotheses of step iterations, and the list
// helpers that keep a state's id lists free of repeats. Also the store lookups the hooks and the job UI
// read controller records through (the store's maps are the only copy; no lookup reads a file).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/controller/records.hpp"
#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"

namespace job {

class SystemStore;

// Kind "job.controller", or a config object whose "role" is the JSON string "controller" (exactly).
bool is_controller_definition(const JobDefinition& definition);
// The config's string "family", else "generic".
std::string controller_family(const JobDefinition& definition);
// The config's string "profile_id".
std::optional<std::string> controller_profile_id(const JobDefinition& definition);
// The request text of the stored proposal the config's string "proposal_id" names, else the definition id.
std::string controller_objective(const SystemStore& store, const JobDefinition& definition);
// The config's "profile_metadata" whatever its type, else an empty object.
boost::json::value controller_profile_metadata(const JobDefinition& definition);

// "<run>:iter:root" and "<run>:iter:<step>".
std::string controller_root_iteration_id(std::string_view run_id);
std::string controller_step_iteration_id(std::string_view run_id, std::string_view step_id);
// "<run>:edge:root:<step>", the edge from the root iteration to a step's iteration.
std::string step_edge_id(std::string_view run_id, std::string_view step_id);

// The config's metadata "proposal_step_title" unchanged, else the trimmed first line of "request_text",
// else of "prompt", else the step id.
std::string controller_step_title(const WorkflowStepDefinition& step);
// The config's whole "request_text", else its whole "prompt", else `title`.
std::string controller_step_hypothesis(const WorkflowStepDefinition& step, std::string_view title);

// `list` with `value` appended unless an equal element is there.
std::vector<std::string> append_unique(const std::vector<std::string>& list, std::string_view value);
// `list` without any element equal to `value`.
std::vector<std::string> without_value(const std::vector<std::string>& list, std::string_view value);

// ---- store lookups (map order, exact comparisons) ----
std::optional<JobControllerState> get_controller_state(const SystemStore& store, std::string_view run_id);
std::optional<JobControllerIteration> get_controller_iteration(const SystemStore& store,
                                                               std::string_view iteration_id);
// Every decision, or those of one controller run.
std::vector<JobControllerDecision> list_controller_decisions(const SystemStore& store,
                                                             std::optional<std::string_view> run_id = {});
// Every edge, or those of one controller job (all of its runs).
std::vector<JobControllerLineageEdge> list_controller_lineage_edges(
    const SystemStore& store, std::optional<std::string_view> job_id = {});
// Whether the controller job has a lineage edge with this id.
bool controller_edge_exists(const SystemStore& store, std::string_view job_id, std::string_view edge_id);

}  // namespace job
