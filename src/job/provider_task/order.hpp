#pragma once
// A provider's task batch as a child job proposal: the execution order of its tasks (planning tasks and
// tasks outside the phase table left out when others remain; phases gather, materialise, revise, finalise
// review, review; higher priority first; batch order last), one provider-task step per chosen task carrying
// the metadata that pins it to the same provider, and the prompt of a narrowed substep.

#include <string>
#include <string_view>
#include <vector>

#include "job/proposal/records.hpp"
#include "job/provider_task/command.hpp"
#include "job/provider_task/records.hpp"
#include "job/subplan/delegate_config.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace job {

// 0 bootstrap_gather, 1 source_materialize, 2 knowledge_revise, 3 review_finalize, 4 review, else 10 (the
// kind trimmed and lower-cased).
int provider_task_phase_rank(std::string_view kind);
// "planning" or "plan", or ending in ".planning" or ".plan" (trimmed, lower-cased).
bool provider_task_is_planning_kind(std::string_view kind);

std::vector<ProviderTaskSpec> provider_task_execution_tasks(const std::vector<ProviderTaskSpec>& tasks);
// The tasks after `task` (by id) in the batch's execution order; empty when it is last or not chosen.
std::vector<ProviderTaskSpec> provider_task_followup_execution_tasks(const ProviderTaskBatch& batch,
                                                                     const ProviderTaskSpec& task);

// The fifteen step-metadata keys of a child provider-task step.
boost::json::object provider_task_step_metadata(std::string_view goal, std::string_view goal_id,
                                                const ProviderTaskSpec& task,
                                                const ProviderTaskCommand& command);
std::string provider_task_substep_prompt(const ProviderTaskSpec& task);

// `config.execution_target` is expected to name the provider already (the delegate step sets it).
JobProposal provider_task_child_proposal(std::string_view request_text, const ProviderTaskBatch& batch,
                                         const ProviderTaskCommand& command, const SubjobStepConfig& config,
                                         JobTime created_at);

}  // namespace job
